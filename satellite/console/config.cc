/*
 * Declares the console's settings with their help texts and defaults per build kind, and checks at
 * start-up that the built-in defaults fit together. Config::Describe hands its own fields and then
 * its nested groups to a cfgstruct::Fields visitor, and Tag lets an override table replace a
 * field's tags on the way. CheckDefaults binds one Config with test defaults, then with release
 * defaults, and cross-checks the result. Init builds the shared error values and runs that check
 * once, ending the process if it fails.
 */
#include "satellite/console/config.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/metrics/metrics.h"
#include "platform/strconv/strconv.h"
#include "platform/strfmt/strfmt.h"
#include "satellite/console/consoleweb/consoleapi/utils/utils.h"

namespace console {

using cfgstruct::Tags;

// Looks the field up under path directly followed by its name. No separator is added, so path must
// already end in whatever the table's keys use. A hit replaces the whole Tags value instead of
// merging with it: an override that sets only def also drops the help text, the hidden mark and
// the per-build defaults passed in. With a null table or no hit, the caller's tags come back
// unchanged.
Tags Describable::Tag(std::string_view field, Tags tags) const {
  if (overrides) {
    auto it = overrides->find(path + std::string(field));
    if (it != overrides->end()) return it->second;
  }
  return tags;
}

void SatelliteManagedEncryptionConfig::Describe(cfgstruct::Fields& f) {
  f.Field("PathEncryptionEnabled", PathEncryptionEnabled,
          {.help = "indicates whether projects with managed encryption should have path encryption enabled",
           .def = "false"});
}

void RestAPIKeysConfig::Describe(cfgstruct::Fields& f) {
  f.Field("DefaultExpiration", DefaultExpiration,
          {.help = "expiration to use if user does not specify an rest key expiration", .def = "720h"});
}

// Each field here goes through Tag, so an override table can supply the details and the ID lists.
// The name given to Tag must equal the one given to f.Field, or the override key no longer matches
// the registered field. CheckDefaults requires each allowed ID to have an entry in the details of
// the same generation, current or legacy, so change list and details together.
void PlacementsConfig::Describe(cfgstruct::Fields& f) {
  f.Field("SelfServeEnabled", SelfServeEnabled,
          Tag("SelfServeEnabled", {.help = "whether self-serve placement selection feature is enabled", .def = "false"}));
  f.Field("SelfServeDetails", SelfServeDetails,
          Tag("SelfServeDetails", {.help = "human-readable details for placements allowed for self serve placement. See "
                                           "satellite/console/README.md for more details."}));
  f.Field("AllowedPlacementIdsForNewProjects", AllowedPlacementIdsForNewProjects,
          Tag("AllowedPlacementIdsForNewProjects",
              {.help = "list of placement IDs that are allowed for new projects, e.g.[0, 10]", .def = "[]"}));
  f.Field("NewProjectTierLockEnabled", NewProjectTierLockEnabled,
          Tag("NewProjectTierLockEnabled",
              {.help = "whether new projects are locked to the tier of their placement", .def = "false"}));
  f.Field("LegacySelfServeDetails", LegacySelfServeDetails,
          Tag("LegacySelfServeDetails",
              {.help = "a version of placement.self-serve-details shown to users matched by "
                       "payments.legacy-pricing-user-agents who signed up before console.new-pricing-effective-date"}));
  f.Field("LegacyAllowedPlacementIdsForNewProjects", LegacyAllowedPlacementIdsForNewProjects,
          Tag("LegacyAllowedPlacementIdsForNewProjects",
              {.help = "list of placement IDs allowed for new projects of users matched by "
                       "payments.legacy-pricing-user-agents who signed up before console.new-pricing-effective-date, "
                       "e.g.[0, 10]",
               .def = "[]"}));
}

// Under test defaults the three tiers share one 25 GB limit, while def spreads them from 25 GB to
// 100 TB. A test that needs the tiers to differ has to set the limits itself; the bandwidth limits
// follow the same pattern.
void StorageLimitConfig::Describe(cfgstruct::Fields& f) {
  f.Field("Free", Free, {.help = "the default free-tier storage usage limit", .def = "25.00GB", .test_default = "25.00 GB"});
  f.Field("Paid", Paid, {.help = "the default paid-tier storage usage limit", .def = "100.00TB", .test_default = "25.00 GB"});
  f.Field("Nfr", Nfr, {.help = "the default NFR storage usage limit", .def = "10.00TB", .test_default = "25.00 GB"});
}

void BandwidthLimitConfig::Describe(cfgstruct::Fields& f) {
  f.Field("Free", Free, {.help = "the default free-tier bandwidth usage limit", .def = "25.00GB", .test_default = "25.00 GB"});
  f.Field("Paid", Paid, {.help = "the default paid-tier bandwidth usage limit", .def = "150.00TB", .test_default = "25.00 GB"});
  f.Field("Nfr", Nfr, {.help = "the default NFR bandwidth usage limit", .def = "15.00TB", .test_default = "25.00 GB"});
}

void SegmentLimitConfig::Describe(cfgstruct::Fields& f) {
  f.Field("Free", Free, {.help = "the default free-tier segment usage limit", .def = "10000"});
  f.Field("Paid", Paid, {.help = "the default paid-tier segment usage limit", .def = "100000000"});
  f.Field("Nfr", Nfr, {.help = "the default NFR segment usage limit", .def = "10000000"});
}

void ProjectLimitConfig::Describe(cfgstruct::Fields& f) {
  f.Field("Free", Free, {.help = "the default free-tier project limit", .def = "1", .test_default = "10"});
  f.Field("Paid", Paid, {.help = "the default paid-tier project limit", .def = "3"});
  f.Field("Nfr", Nfr, {.help = "the default NFR project limit", .def = "1"});
}

void UsageLimitsConfig::Describe(cfgstruct::Fields& f) {
  // Groups are registered without tags, because each leaf brings its own help and defaults in the
  // group's Describe.
  f.Field("Storage", Storage);
  f.Field("Bandwidth", Bandwidth);
  f.Field("Segment", Segment);
  f.Field("Project", Project);
}

void SingleCaptchaConfig::Describe(cfgstruct::Fields& f) {
  f.Field("Enabled", Enabled, {.help = "whether or not captcha is enabled", .def = "false"});
  f.Field("SiteKey", SiteKey, {.help = "captcha site key"});
  f.Field("SecretKey", SecretKey, {.help = "captcha secret key"});
}

void MultiCaptchaConfig::Describe(cfgstruct::Fields& f) {
  f.Field("Recaptcha", Recaptcha);
  f.Field("Hcaptcha", Hcaptcha);
  f.Field("Turnstile", Turnstile);
}

void CaptchaConfig::Describe(cfgstruct::Fields& f) {
  f.Field("FlagBotsEnabled", FlagBotsEnabled, {.help = "indicates if flagging bot accounts is enabled", .def = "false"});
  f.Field("ScoreCutoffThreshold", ScoreCutoffThreshold,
          {.help = "bad captcha score threshold which is used to prevent bot user activity", .def = "0.8"});
  // The two delays bound a range of days, 1 to 7 by default, so the minimum has to stay at or
  // below the maximum when either is changed.
  f.Field("MinFlagBotDelay", MinFlagBotDelay,
          {.help = "min number of days before flagging a bot account", .def = "1"});
  f.Field("MaxFlagBotDelay", MaxFlagBotDelay,
          {.help = "max number of days before flagging a bot account", .def = "7"});
  f.Field("Login", Login);
  f.Field("Registration", Registration);
}

void SessionConfig::Describe(cfgstruct::Fields& f) {
  f.Field("InactivityTimerEnabled", InactivityTimerEnabled,
          {.help = "indicates if session can be timed out due inactivity", .def = "true"});
  // A plain count of seconds, 1800 being 30 minutes, whereas Duration below is written with a
  // unit, 168h being 7 days.
  f.Field("InactivityTimerDuration", InactivityTimerDuration,
          {.help = "inactivity timer delay in seconds", .def = "1800"});
  f.Field("InactivityTimerViewerEnabled", InactivityTimerViewerEnabled,
          {.help = "indicates whether remaining session time is shown for debugging", .def = "false"});
  f.Field("Duration", Duration, {.help = "duration a session is valid for", .def = "168h"});
}

void AccountFreezeConfig::Describe(cfgstruct::Fields& f) {
  // The two billing periods follow one another: 240h from warning to freeze, then 480h from freeze
  // to pending deletion, which gives an account 10 + 20 = 30 days by default.
  f.Field("BillingWarnGracePeriod", BillingWarnGracePeriod,
          {.help = "how long to wait between a billing warning event and billing freezing an account", .def = "240h"});
  f.Field("BillingFreezeGracePeriod", BillingFreezeGracePeriod,
          {.help = "how long to wait between a billing freeze event and setting pending deletion account status",
           .def = "480h"});
  // Release defaults fall back to def and so give 0, while dev and test use 720h, which is 30
  // days. What a default dev or test run shows is therefore not the release timing.
  f.Field("TrialExpirationFreezeGracePeriod", TrialExpirationFreezeGracePeriod,
          {.help = "how long to wait between a trial expiration freeze event and setting pending deletion account status",
           .def = "0",
           .dev_default = "720h",
           .test_default = "720h"});
  f.Field("TrialExpirationRateLimits", TrialExpirationRateLimits,
          {.help = "the rate limit for trial expiration frozen accounts", .def = "20"});
  // Kept as text and parsed only when OptOutFreezeStartTime is called, so a malformed value
  // surfaces there and not while the settings are bound.
  f.Field("OptOutFreezeDate", OptOutFreezeDate,
          {.help = "the date after which opted out accounts are frozen", .def = "2026-07-31T00:00:00Z"});
  f.Field("OptOutFreezeGracePeriod", OptOutFreezeGracePeriod,
          {.help = "how long to wait between an opt out freeze event and setting pending deletion account status",
           .def = "1080h"});
  f.Field("InactivityGracePeriod", InactivityGracePeriod,
          {.help = "how long to wait between an inactivity freeze event and setting pending deletion account status",
           .def = "720h"});
}

// An empty setting is not an error: it gives a default-constructed Time as a successful result, so
// callers must tell that value from a real start time before comparing with it. Other text has to
// be a full RFC 3339 timestamp with time and zone; a bare calendar date fails to parse and comes
// back as the error.
errs::Result<timeutil::Time> AccountFreezeConfig::OptOutFreezeStartTime() const {
  if (OptOutFreezeDate.empty()) return timeutil::Time();
  return timeutil::ParseRFC3339(OptOutFreezeDate);
}

void AnnouncementConfig::Describe(cfgstruct::Fields& f) {
  f.Field("Enabled", Enabled, {.help = "indicates if announcement is enabled", .def = "false"});
  f.Field("Name", Name, {.help = "announcement name"});
  f.Field("Title", Title, {.help = "announcement title"});
  f.Field("Body", Body, {.help = "announcement body"});
}

void Config::Describe(cfgstruct::Fields& f) {
  // Registers a top-level field and looks up its override under the same name, so the two cannot
  // drift apart. The value is taken by reference, since binding has to write into the member
  // itself. Nested groups skip this helper because they carry no tags of their own.
  auto field = [&](std::string_view name, auto& value, Tags tags) { f.Field(name, value, Tag(name, std::move(tags))); };
  field("ExternalAddress", ExternalAddress, {.help = "external endpoint of the satellite if hosted"});
  field("SatName", SatName, {.help = "name of the satellite", .hidden = true});
  field("IsBetaSat", IsBetaSat, {.help = "indicates if the satellite is a beta satellite", .def = "false", .hidden = true});
  // CheckDefaults compares this field with fixed numbers, 4 under test defaults and 0 under
  // release defaults. Changing either default here without changing the check makes Init end the
  // process.
  field("PasswordCost", PasswordCost, {.help = "password hashing cost (0=automatic)", .def = "0", .test_default = "4"});
  field("OpenRegistrationEnabled", OpenRegistrationEnabled,
        {.help = "enable open registration", .def = "false", .test_default = "true"});
  field("DefaultProjectLimit", DefaultProjectLimit,
        {.help = "default project limits for users", .def = "1", .test_default = "5"});
  // There is no def here; each build kind names its own value. A negative duration reads the
  // database as it stood that long ago, so with -5m a query misses rows written in the last five
  // minutes. The test value 0 avoids that for tests that read back what they have just written.
  field("AsOfSystemTimeDuration", AsOfSystemTimeDuration,
        {.help = "default duration for AS OF SYSTEM TIME",
         .release_default = "-5m",
         .dev_default = "-5m",
         .test_default = "0"});
  field("LoginAttemptsWithoutPenalty", LoginAttemptsWithoutPenalty,
        {.help = "number of times user can try to login without penalty", .def = "3"});
  field("FailedLoginPenalty", FailedLoginPenalty,
        {.help = "incremental duration of penalty for failed login attempts in minutes", .def = "2.0"});
  field("ProjectInvitationExpiration", ProjectInvitationExpiration,
        {.help = "duration that project member invitations are valid for", .def = "168h"});
  field("UnregisteredInviteEmailsEnabled", UnregisteredInviteEmailsEnabled,
        {.help = "indicates whether invitation emails can be sent to unregistered email addresses", .def = "true"});
  // Counted in millionths of a dollar, so 10000000 is 10 dollars. The add-funds and upgrade
  // amounts below are in cents, where the same 10 dollars is 1000; convert before comparing them.
  field("UserBalanceForUpgrade", UserBalanceForUpgrade,
        {.help = "amount of base units of US micro dollars needed to upgrade user's tier status", .def = "10000000"});
  field("PlacementEdgeURLOverrides", PlacementEdgeURLOverrides,
        {.help = "placement-specific edge service URL overrides in the format {\"placementID\": {\"authService\": "
                 "\"...\", \"publicLinksharing\": \"...\", \"internalLinksharing\": \"...\", \"gatewayEndpoint\": "
                 "\"...\"}}"});
  field("DepositToken", DepositToken,
        {.help = "token accepted for customer deposits: none, quarn or usdc", .def = "none"});
  field("BlockExplorerURL", BlockExplorerURL,
        {.help = "url of the transaction block explorer", .def = "https://etherscan.io/"});
  field("ZkSyncBlockExplorerURL", ZkSyncBlockExplorerURL,
        {.help = "url of the zkSync transaction block explorer", .def = "https://explorer.zksync.io/"});
  field("ZkSyncContractAddress", ZkSyncContractAddress,
        {.help = "the zkSync token contract address", .def = "0xa2b4d3a2e5e4f6d8c0b2a4c6e8f0a1b3c5d7e9f1"});
  field("BillingFeaturesEnabled", BillingFeaturesEnabled,
        {.help = "indicates if billing features should be enabled", .def = "true"});
  // In cents: at most 250000, or 2,500 dollars, and at least 1000, or 10 dollars, for one top-up.
  field("MaxAddFundsAmount", MaxAddFundsAmount,
        {.help = "maximum amount (in cents) allowed to be added to an account balance.", .def = "250000"});
  field("MinAddFundsAmount", MinAddFundsAmount,
        {.help = "minimum amount (in cents) allowed to be added to an account balance.", .def = "1000"});
  field("UpgradePayUpfrontAmount", UpgradePayUpfrontAmount,
        {.help = "amount (in cents) required to upgrade to a paid tier, use 0 to disable", .def = "500"});
  field("LegacyUpgradePayUpfrontAmount", LegacyUpgradePayUpfrontAmount,
        {.help = "amount (in cents) required to upgrade to a paid tier for legacy users, use 0 to disable", .def = "500"});
  // Dev and test defaults switch this off, so default runs of those kinds do not exercise
  // activation by code.
  field("SignupActivationCodeEnabled", SignupActivationCodeEnabled,
        {.help = "indicates whether the whether account activation is done using activation code",
         .def = "true",
         .dev_default = "false",
         .test_default = "false"});
  // Here 0 stands for a trial without end, not one of zero length, so code that adds this to a
  // start time has to test for 0 first.
  field("FreeTrialDuration", FreeTrialDuration,
        {.help = "duration for which users can access the system free of charge, 0 = unlimited time trial",
         .def = "0"});
  field("VarPartners", VarPartners, {.help = "list of partners whose users will not see billing UI."});
  field("ObjectBrowserKeyNamePrefix", ObjectBrowserKeyNamePrefix,
        {.help = "prefix for object browser API key names", .def = ".quarn-web-file-browser-api-key-"});
  field("ObjectBrowserKeyLifetime", ObjectBrowserKeyLifetime,
        {.help = "duration for which the object browser API key remains valid", .def = "72h"});
  field("MaxNameCharacters", MaxNameCharacters,
        {.help = "defines the maximum number of characters allowed for names, e.g. user first/last names and company "
                 "names",
         .def = "100"});
  field("MaxLongFormFieldCharacters", MaxLongFormFieldCharacters,
        {.help = "defines the maximum number of characters allowed for long form fields, e.g. comment type fields",
         .def = "500"});
  // Plain switches that share one help text and are off by default, listed as name and member
  // address so that one loop can register them. Each name must match its member, since the pairing
  // is written by hand and a mismatch would still compile. A switch that needs its own help, a
  // true default or the hidden mark is registered separately, as PricingPackagesEnabled is.
  const std::pair<const char*, bool*> flags_off[] = {
      {"BillingInformationTabEnabled", &BillingInformationTabEnabled},
      {"SatelliteManagedEncryptionEnabled", &SatelliteManagedEncryptionEnabled},
      {"AccessCreationHttpApiEnabled", &AccessCreationHttpApiEnabled},
      {"AccessCreationViaAPIEnabled", &AccessCreationViaAPIEnabled},
      {"BucketCreationHttpApiEnabled", &BucketCreationHttpApiEnabled},
      {"BucketCreationViaAPIEnabled", &BucketCreationViaAPIEnabled},
      {"HideProjectEncryptionOptions", &HideProjectEncryptionOptions},
      {"EmailChangeFlowEnabled", &EmailChangeFlowEnabled},
      {"DeleteProjectEnabled", &DeleteProjectEnabled},
      {"AbbreviatedDeleteProjectEnabled", &AbbreviatedDeleteProjectEnabled},
      {"SelfServeAccountDeleteEnabled", &SelfServeAccountDeleteEnabled},
      {"AbbreviatedDeleteAccountEnabled", &AbbreviatedDeleteAccountEnabled},
      {"UseNewRestKeysTable", &UseNewRestKeysTable},
      {"NewDetailedUsageReportEnabled", &NewDetailedUsageReportEnabled},
  };
  // Dereferencing passes the member itself, not a copy, so a bound value lands in this Config.
  // Each name still goes through Tag, so an override can turn a single switch on.
  for (const auto& [name, p] : flags_off) field(name, *p, {.help = "whether the feature is enabled", .def = "false"});
  field("PricingPackagesEnabled", PricingPackagesEnabled,
        {.help = "whether to allow purchasing pricing packages", .def = "true"});
  field("UserFeedbackEnabled", UserFeedbackEnabled,
        {.help = "whether user feedback is enabled", .def = "false"});
  field("AuditableAPIKeyProjects", AuditableAPIKeyProjects,
        {.help = "list of public project IDs for which auditable API keys are enabled", .def = "[]", .hidden = true});
  field("ValidAnnouncementNames", ValidAnnouncementNames,
        {.help = "list of valid announcement names that can be used in the UI", .def = "[]"});
  field("TenantIDList", TenantIDList, {.help = "list of tenant IDs"});
  field("ComputeUiEnabled", ComputeUiEnabled, {.help = "whether the compute UI is enabled", .def = "false"});
  field("ExternalComputeURL", ExternalComputeURL, {.help = "the address of the external compute service"});
  field("ShowNewPricingTiers", ShowNewPricingTiers,
        {.help = "whether to show the new pricing tiers in the UI", .def = "false"});
  // CheckDefaults accepts only the bare ten-character form or an empty text here, unlike
  // NewPricingEffectiveDate, whose default also carries a time and zone.
  field("PreviousPricingUpdateDate", PreviousPricingUpdateDate,
        {.help = "the date (YYYY-MM-DD) when the previous pricing update happened", .def = "2025-11-01"});
  field("MemberAccountsEnabled", MemberAccountsEnabled, {.help = "whether member accounts are enabled", .def = "false"});
  field("HideFetchlaneBehavior", HideFetchlaneBehavior,
        {.help = "whether to hide the client library's behaviour in the UI", .def = "false"});
  field("AuthMigrationModeEnabled", AuthMigrationModeEnabled,
        {.help = "whether authentication migration mode is enabled", .def = "false"});
  field("ProjectLimitNotificationsEnabled", ProjectLimitNotificationsEnabled,
        {.help = "whether project limit notifications are enabled", .def = "false", .hidden = true});
  field("ProjectInvitationsEnabled", ProjectInvitationsEnabled,
        {.help = "whether project invitations are enabled", .def = "true"});
  field("AccountInfoEnabledFields", AccountInfoEnabledFields,
        {.help = "the account information fields shown in the UI",
         .def = "name,companyName,storageNeeds,haveSalesContact"});
  field("OptInPopupEnabled", OptInPopupEnabled, {.help = "whether the opt-in popup is shown", .def = "false"});
  field("NewPricingEffectiveDate", NewPricingEffectiveDate,
        {.help = "the date and time when the new pricing takes effect", .def = "2026-07-01T00:00:00Z"});
  // CheckDefaults validates this field and the next two: the IDs must parse as 16-bit numbers, the
  // tier names must be known ones and the partner addresses must be well-formed.
  field("LegacyPlacements", LegacyPlacements,
        {.help = "list of placement IDs that are considered legacy placements"});
  field("LegacyPlacementProductMappingsForMigration", LegacyPlacementProductMappingsForMigration,
        {.help = "per-tier mapping of legacy placement IDs to product IDs used during project pricing migration"});
  field("PartnerAdminEmailMapping", PartnerAdminEmailMapping,
        {.help = "mapping of partner names to admin email addresses in the format {\"partner\": \"admin@example.com\"}"});
  field("PartnerUI", PartnerUI, {.help = "partner-specific UI configuration in YAML format or file path"});
  // SingleWhiteLabel carries noflag: it is read from configuration files only, never bound.
  f.Field("ManagedEncryption", ManagedEncryption);
  f.Field("RestAPIKeys", RestAPIKeys);
  // Placement is the one nested group whose Describe consults Tag, so it goes through Child with
  // its name, while the others are bound directly. A group that starts using Tag needs the same
  // treatment.
  f.Field("Placement", Child(Placement, "Placement"));
  f.Field("UsageLimits", UsageLimits);
  f.Field("Captcha", Captcha);
  f.Field("Session", Session);
  f.Field("AccountFreeze", AccountFreeze);
  f.Field("Announcement", Announcement);
}

namespace {

// Held together so that each accessor returns a reference to one lasting error object instead of
// making a new one per call. The managed-encryption error is made through kErrConflict and not
// errs::New, so it carries that class, while the other two are plain errors.
struct Values {
  errs::Error freeze_event_not_found = errs::New("this freeze event does not exist for this user");
  // A reference, not a copy: the list must live as long as this object, which is never deleted.
  const std::vector<std::string>& tiers = ValidMigrationTiers();
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/console");
  errs::Error managed_encryption = kErrConflict.New("satellite managed encryption is not enabled");
  errs::Error tenant_not_found = errs::New("tenant whitelabel config not found");
};

// The first call builds the values, and concurrent first callers wait for it, as C++ guarantees
// for local statics. The object is deliberately left undeleted, so references handed out remain
// usable while other statics are destroyed at exit.
const Values& PackageValues() {
  static const Values* v = new Values();
  return *v;
}

// An unsigned number of at most 16 bits whose base follows its prefix.
bool ValidPlacementText(const std::string& text) { return strconv::ParseUint(text, 0, 16).has_value(); }

// A calendar date "YYYY-MM-DD".
bool ValidDate(const std::string& text) {
  // The length test comes first and short-circuits, which keeps the indexing here and in the loop
  // below within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // Checking the digits one by one is needed before std::stoi, which throws on text without a
  // number but accepts a leading space or sign: without this loop a month written as a space and a
  // 1 would pass as 1.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto num = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  // The month has to be in range before it indexes kDays below.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400, so 2000 is one and 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Only February gains the extra day: 28 + 1 = 29 for 2024, but 28 for 2025, so day 29 is then
  // refused.
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

const errs::Error& ErrFreezeEventNotFound() { return PackageValues().freeze_event_not_found; }
const errs::Error& ErrSatelliteManagedEncryption() { return PackageValues().managed_encryption; }
const errs::Error& ErrTenantWhiteLabelNotFound() { return PackageValues().tenant_not_found; }

// Returns the first problem found, or an empty error when the defaults are consistent. One Config
// is bound twice, so the order matters: the release binding comes last, and the cross-checks after
// it look at release values. A null table checks the tags as written above; a non-null one lets a
// caller check a variation of them.
errs::Error CheckDefaults(const TagOverrides* overrides) {
  Config config;
  // Has to be set before binding, because Tag reads it while Describe registers the fields.
  config.overrides = overrides;
  {
    cfgstruct::FlagSet flags;
    if (auto b = cfgstruct::TryBind(flags, config, {cfgstruct::UseTestDefaults()}); !b) return b.error();
    if (config.PasswordCost != 4) return errs::New("invalid test constant defined in struct tag");
  }
  {
    // A fresh FlagSet keeps the names registered by the test binding out of this one.
    cfgstruct::FlagSet flags;
    if (auto b = cfgstruct::TryBind(flags, config, {cfgstruct::UseReleaseDefaults()}); !b) return b.error();
    // PasswordCost has no release_default, so the expected 0 comes from def.
    if (config.PasswordCost != 0) return errs::New("invalid release constant defined in struct tag. should be 0 (=automatic)");
  }
  // The default list is empty, so this loop matters once an override fills it. With IDs 0 and 10
  // allowed but details only for 0, Get returns false as its second value for 10 and the check
  // fails there.
  for (PlacementConstraint id : config.Placement.AllowedPlacementIdsForNewProjects.IDs()) {
    if (!config.Placement.SelfServeDetails.Get(id).second) {
      return errs::Newf("allowed placement ID {} not found in self-serve placement details", id.value);
    }
  }
  // Legacy IDs are looked up only in the legacy details; an entry in the current details does not
  // count.
  for (PlacementConstraint id : config.Placement.LegacyAllowedPlacementIdsForNewProjects.IDs()) {
    if (!config.Placement.LegacySelfServeDetails.Get(id).second) {
      return errs::Newf("allowed legacy placement ID {} not found in legacy self-serve placement details", id.value);
    }
  }
  // These IDs are kept as text, so their range is tested here: 65535 passes, while 65536 needs a
  // 17th bit and is refused.
  for (const auto& text : config.LegacyPlacements) {
    if (!ValidPlacementText(text)) return errs::Newf("invalid legacy placement ID: {}", text);
  }
  for (const auto& tier : config.LegacyPlacementProductMappingsForMigration.Tiers()) {
    if (!MigrationTargetTier{tier}.IsValid()) {
      return errs::Newf("invalid migration tier name {} in LegacyPlacementProductMappingsForMigration: must be {} or {}",
                        strfmt::Quote(tier), strfmt::Quote("archive"), strfmt::Quote("global"));
    }
  }
  // The partner comes from the mapping's own list, so the found mark in Get's second value is not
  // consulted, only the address.
  for (const auto& partner : config.PartnerAdminEmailMapping.GetAllPartners()) {
    const std::string email = config.PartnerAdminEmailMapping.Get(partner).first;
    if (!utils::ValidateEmail(email)) {
      return errs::Newf("invalid email {} in PartnerAdminEmailMapping", strfmt::Quote(email));
    }
  }
  // An empty date is allowed and skips the check.
  if (!config.PreviousPricingUpdateDate.empty() && !ValidDate(config.PreviousPricingUpdateDate)) {
    return errs::Newf("invalid PreviousPricingUpdateDate: {}", config.PreviousPricingUpdateDate);
  }
  return {};
}

namespace internal {
// Prints the problem and ends the process with status 1, so it returns only when the defaults are
// consistent. std::_Exit runs no destructors or atexit handlers and need not flush streams, hence
// the explicit flush before it. The override table is a parameter so that a caller can run the
// check on altered defaults; Init passes null.
void RunSelfCheck(const TagOverrides* overrides) {
  if (auto err = CheckDefaults(overrides)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
}
}  // namespace internal

// Later calls do nothing, and a call that arrives while the first is running waits until the check
// has finished. No caller therefore returns from Init before the defaults have passed.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    PackageValues();
    internal::RunSelfCheck(nullptr);
  });
}

}  // namespace console
