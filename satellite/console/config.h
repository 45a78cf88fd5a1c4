// The configuration record of the customer console and the start-up check of its built-in
// defaults.
//
// Nothing in these programs reads the record: Init binds it into two throwaway flag sets to prove
// that the defaults are consistent, and stops the program when one is not. Records are plain
// values owned by their holder; Init runs once in the start-up task.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/cfgstruct/cfgstruct.h"
#include "common/memory/size.h"
#include "platform/errs/errs.h"
#include "platform/timeutil/timeutil.h"
#include "satellite/console/values.h"

namespace console {

// Replacement tags by field path ("PasswordCost", "Placement.SelfServeDetails"), so a test can
// make a default inconsistent. The program never sets one.
using TagOverrides = std::map<std::string, cfgstruct::Tags, std::less<>>;

// Base of the records whose fields may be overridden: the overrides are not a field.
class Describable {
 public:
  const TagOverrides* overrides = nullptr;
  std::string path;  // "" for Config, "Placement." for its placement record

 protected:
  cfgstruct::Tags Tag(std::string_view field, cfgstruct::Tags tags) const;
  template <class R>
  R& Child(R& record, std::string_view field) const {
    record.overrides = overrides;
    record.path = path + std::string(field) + ".";
    return record;
  }
};

struct SatelliteManagedEncryptionConfig {
  bool PathEncryptionEnabled = false;
  void Describe(cfgstruct::Fields& f);
};

struct RestAPIKeysConfig {
  timeutil::Duration DefaultExpiration{};
  void Describe(cfgstruct::Fields& f);
};

struct PlacementsConfig : Describable {
  bool SelfServeEnabled = false;
  PlacementDetails SelfServeDetails;
  AllowedPlacementIDsForNewProjects AllowedPlacementIdsForNewProjects;
  bool NewProjectTierLockEnabled = false;
  PlacementDetails LegacySelfServeDetails;
  AllowedPlacementIDsForNewProjects LegacyAllowedPlacementIdsForNewProjects;
  void Describe(cfgstruct::Fields& f);
};

struct StorageLimitConfig {
  memory::Size Free, Paid, Nfr;
  void Describe(cfgstruct::Fields& f);
};

struct BandwidthLimitConfig {
  memory::Size Free, Paid, Nfr;
  void Describe(cfgstruct::Fields& f);
};

struct SegmentLimitConfig {
  int64_t Free = 0, Paid = 0, Nfr = 0;
  void Describe(cfgstruct::Fields& f);
};

struct ProjectLimitConfig {
  int Free = 0, Paid = 0, Nfr = 0;
  void Describe(cfgstruct::Fields& f);
};

struct UsageLimitsConfig {
  StorageLimitConfig Storage;
  BandwidthLimitConfig Bandwidth;
  SegmentLimitConfig Segment;
  ProjectLimitConfig Project;
  void Describe(cfgstruct::Fields& f);
};

// JSON keys: "enabled", "siteKey"; the secret is never written to JSON.
struct SingleCaptchaConfig {
  bool Enabled = false;
  std::string SiteKey;
  std::string SecretKey;
  void Describe(cfgstruct::Fields& f);
};

// JSON keys: "recaptcha", "hcaptcha", "turnstile".
struct MultiCaptchaConfig {
  SingleCaptchaConfig Recaptcha, Hcaptcha, Turnstile;
  bool AnyEnabled() const { return Recaptcha.Enabled || Hcaptcha.Enabled || Turnstile.Enabled; }
  void Describe(cfgstruct::Fields& f);
};

// JSON keys: "login", "registration"; the other fields are never written to JSON.
struct CaptchaConfig {
  bool FlagBotsEnabled = false;
  double ScoreCutoffThreshold = 0;
  int MinFlagBotDelay = 0;
  int MaxFlagBotDelay = 0;
  MultiCaptchaConfig Login, Registration;
  void Describe(cfgstruct::Fields& f);
};

struct SessionConfig {
  bool InactivityTimerEnabled = false;
  int InactivityTimerDuration = 0;
  bool InactivityTimerViewerEnabled = false;
  timeutil::Duration Duration{};
  void Describe(cfgstruct::Fields& f);
};

struct AccountFreezeConfig {
  timeutil::Duration BillingWarnGracePeriod{};
  timeutil::Duration BillingFreezeGracePeriod{};
  timeutil::Duration TrialExpirationFreezeGracePeriod{};
  int64_t TrialExpirationRateLimits = 0;
  std::string OptOutFreezeDate;
  timeutil::Duration OptOutFreezeGracePeriod{};
  timeutil::Duration InactivityGracePeriod{};
  // The zero time when OptOutFreezeDate is empty, otherwise that RFC 3339 text.
  errs::Result<timeutil::Time> OptOutFreezeStartTime() const;
  void Describe(cfgstruct::Fields& f);
};

// JSON keys: "enabled", "name", "title", "body".
struct AnnouncementConfig {
  bool Enabled = false;
  std::string Name, Title, Body;
  void Describe(cfgstruct::Fields& f);
};

struct Config : Describable {
  std::string ExternalAddress;
  std::string SatName;
  bool IsBetaSat = false;
  int PasswordCost = 0;
  bool OpenRegistrationEnabled = false;
  int DefaultProjectLimit = 0;
  timeutil::Duration AsOfSystemTimeDuration{};
  int LoginAttemptsWithoutPenalty = 0;
  double FailedLoginPenalty = 0;
  timeutil::Duration ProjectInvitationExpiration{};
  bool UnregisteredInviteEmailsEnabled = false;
  int64_t UserBalanceForUpgrade = 0;
  console::PlacementEdgeURLOverrides PlacementEdgeURLOverrides;
  console::DepositToken DepositToken;
  std::string BlockExplorerURL;
  std::string ZkSyncBlockExplorerURL;
  std::string ZkSyncContractAddress;
  bool BillingFeaturesEnabled = false;
  int MaxAddFundsAmount = 0;
  int MinAddFundsAmount = 0;
  int UpgradePayUpfrontAmount = 0;
  int LegacyUpgradePayUpfrontAmount = 0;
  bool SignupActivationCodeEnabled = false;
  timeutil::Duration FreeTrialDuration{};
  std::vector<std::string> VarPartners;
  std::string ObjectBrowserKeyNamePrefix;
  timeutil::Duration ObjectBrowserKeyLifetime{};
  int MaxNameCharacters = 0;
  int MaxLongFormFieldCharacters = 0;
  bool BillingInformationTabEnabled = false;
  bool SatelliteManagedEncryptionEnabled = false;
  bool AccessCreationHttpApiEnabled = false;
  bool AccessCreationViaAPIEnabled = false;
  bool BucketCreationHttpApiEnabled = false;
  bool BucketCreationViaAPIEnabled = false;
  bool HideProjectEncryptionOptions = false;
  bool EmailChangeFlowEnabled = false;
  bool DeleteProjectEnabled = false;
  bool AbbreviatedDeleteProjectEnabled = false;
  bool SelfServeAccountDeleteEnabled = false;
  bool AbbreviatedDeleteAccountEnabled = false;
  bool UseNewRestKeysTable = false;
  bool NewDetailedUsageReportEnabled = false;
  bool PricingPackagesEnabled = false;
  bool UserFeedbackEnabled = false;
  std::vector<std::string> AuditableAPIKeyProjects;
  std::vector<std::string> ValidAnnouncementNames;
  std::vector<std::string> TenantIDList;
  bool ComputeUiEnabled = false;
  std::string ExternalComputeURL;
  bool ShowNewPricingTiers = false;
  std::string PreviousPricingUpdateDate;
  bool MemberAccountsEnabled = false;
  bool HideFetchlaneBehavior = false;
  bool AuthMigrationModeEnabled = false;
  bool ProjectLimitNotificationsEnabled = false;
  bool ProjectInvitationsEnabled = false;
  std::vector<std::string> AccountInfoEnabledFields;
  bool OptInPopupEnabled = false;
  std::string NewPricingEffectiveDate;
  std::vector<std::string> LegacyPlacements;
  TieredPlacementProductMappings LegacyPlacementProductMappingsForMigration;
  console::PartnerAdminEmailMapping PartnerAdminEmailMapping;
  PartnerUIConfig PartnerUI;
  SingleWhiteLabelConfig SingleWhiteLabel;  // never bound to a flag
  SatelliteManagedEncryptionConfig ManagedEncryption;
  RestAPIKeysConfig RestAPIKeys;
  PlacementsConfig Placement;
  UsageLimitsConfig UsageLimits;
  CaptchaConfig Captcha;
  SessionConfig Session;
  AccountFreezeConfig AccountFreeze;
  AnnouncementConfig Announcement;

  void Describe(cfgstruct::Fields& f);
};

// Package values made at start.
const errs::Error& ErrFreezeEventNotFound();         // "this freeze event does not exist for this user"
inline constexpr errs::Class kErrConflict("conflict detected");
const errs::Error& ErrSatelliteManagedEncryption();  // of kErrConflict
const errs::Error& ErrTenantWhiteLabelNotFound();    // "tenant whitelabel config not found"

// Binds a fresh Config with the test defaults and then with the release defaults and checks the
// built-in values; the first failure is returned with the message the program stops with.
[[nodiscard]] errs::Error CheckDefaults(const TagOverrides* overrides = nullptr);

// The package start-up: the package values, then CheckDefaults; a failure ends the process with
// its message on standard error. Runs its work once.
void Init();

namespace internal {
// Init's check with overrides, ending the process on failure; for tests.
void RunSelfCheck(const TagOverrides* overrides);
}  // namespace internal

}  // namespace console
