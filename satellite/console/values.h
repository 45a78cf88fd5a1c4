// Value types of the console configuration: structured texts (JSON or YAML, or a YAML file) that
// bind like flags through Set, String and Type.
//
// Every type here is a plain value owned by the record that holds it; none is shared between
// threads while it is being set. A failed Set returns its error and keeps the old value. An empty
// text given to Set changes nothing (DepositToken excepted, which rejects it like any other word).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/quarn/pieceid.h"
#include "platform/errs/errs.h"

namespace console {

using quarn::PlacementConstraint;

// Errors of the JSON and YAML readers; the messages of the Set functions wrap them.
inline constexpr errs::Class kJSONError("json");
inline constexpr errs::Class kYAMLError("yaml");

// The token accepted for customer deposits: "none", "quarn" or "usdc".
class DepositToken {
 public:
  [[nodiscard]] errs::Error Set(std::string_view text);
  std::string String() const { return value_; }
  static constexpr std::string_view Type() { return "console.DepositToken"; }
  // Yes for "quarn" and "usdc".
  bool Enabled() const { return value_ == "quarn" || value_ == "usdc"; }

 private:
  std::string value_;
};

// Placements new projects may choose; a JSON array of placement numbers.
class AllowedPlacementIDsForNewProjects {
 public:
  [[nodiscard]] errs::Error Set(std::string_view text);
  std::string String() const;
  static constexpr std::string_view Type() { return "console.AllowedPlacementIDsForNewProjects"; }
  const std::vector<PlacementConstraint>& IDs() const { return ids_; }

 private:
  std::vector<PlacementConstraint> ids_;
};

// Per-placement addresses of the edge services; a JSON key is left out when its text is empty.
struct EdgeURLOverrides {
  std::string AuthService;          // "authService"
  std::string PublicLinksharing;    // "publicLinksharing"
  std::string InternalLinksharing;  // "internalLinksharing"
  std::string GatewayEndpoint;      // "gatewayEndpoint"
  bool operator==(const EdgeURLOverrides&) const = default;
};

// A JSON object from placement number (decimal key) to EdgeURLOverrides.
class PlacementEdgeURLOverrides {
 public:
  [[nodiscard]] errs::Error Set(std::string_view text);
  std::string String() const;
  static constexpr std::string_view Type() { return "console.PlacementEdgeURLOverrides"; }
  // The overrides of the placement; an absent one gives an empty record and false.
  std::pair<EdgeURLOverrides, bool> Get(PlacementConstraint placement) const;

 private:
  std::optional<std::map<uint16_t, EdgeURLOverrides>> overrideMap_;
};

// Human-readable details of one placement. Pending is never read from or written to YAML.
struct PlacementDetail {
  int64_t ID = 0;            // "id"
  std::string IdName{};        // "id-name"
  std::string Name{};          // "name"
  std::string ShortName{};     // "short-name"
  std::string Title{};         // "title"
  std::string Description{};   // "description"
  std::string WaitlistURL{};   // "wait-list-url", left out when empty
  bool Pending = false;
  std::string LucideIcon{};    // "lucide-icon", left out when empty
  bool operator==(const PlacementDetail&) const = default;
};

// A YAML list of PlacementDetail, given as text or as the path of a file ending in ".yaml".
class PlacementDetails {
 public:
  [[nodiscard]] errs::Error Set(std::string_view text);
  std::string String() const;
  static constexpr std::string_view Type() { return "console.PlacementDetails"; }
  // The first detail, in list order, whose ID is the placement number.
  std::pair<PlacementDetail, bool> Get(PlacementConstraint placement) const;
  // Keyed by each ID cut to 16 bits; a later detail replaces an earlier one with the same key.
  std::map<uint16_t, PlacementDetail> GetMap() const;
  // Replaces the list by the map's details.
  void SetMap(const std::map<uint16_t, PlacementDetail>& details);
  const std::vector<PlacementDetail>& Details() const { return details_; }

 private:
  std::vector<PlacementDetail> details_;
};

// A tier a project's pricing may migrate to.
struct MigrationTargetTier {
  std::string value;
  // "archive" or "global".
  bool IsValid() const;
};

// The tiers IsValid accepts, built once at start.
const std::vector<std::string>& ValidMigrationTiers();

// A JSON object from tier name to an object from placement number (decimal key) to product ID.
class TieredPlacementProductMappings {
 public:
  using Mapping = std::map<uint16_t, int32_t>;

  [[nodiscard]] errs::Error Set(std::string_view text);
  std::string String() const;
  static constexpr std::string_view Type() { return "console.TieredPlacementProductMappings"; }
  // The tier's map, or none.
  const Mapping* GetMapping(std::string_view tier) const;
  std::vector<std::string> Tiers() const;

 private:
  std::optional<std::map<std::string, Mapping>> mappings_;
};

// A JSON object from partner name to the partner's administrator e-mail address.
class PartnerAdminEmailMapping {
 public:
  [[nodiscard]] errs::Error Set(std::string_view text);
  std::string String() const;
  static constexpr std::string_view Type() { return "console.PartnerAdminEmailMapping"; }
  std::pair<std::string, bool> Get(std::string_view partner) const;
  std::vector<std::string> GetAllPartners() const;

 private:
  std::optional<std::map<std::string, std::string>> mapping_;
};

// Partner-specific UI settings; each map is left out of YAML when empty.
struct UIConfig {
  std::map<std::string, YAML::Node> Billing;      // "billing"
  std::map<std::string, YAML::Node> Onboarding;   // "onboarding"
  std::map<std::string, YAML::Node> Upgrade;      // "upgrade"
  std::map<std::string, YAML::Node> PricingPlan;  // "pricing-plan"
  std::map<std::string, YAML::Node> Signup;       // "signup"
};

// A YAML map from partner name to UIConfig, given as text or as the path of a ".yaml" file.
class PartnerUIConfig {
 public:
  [[nodiscard]] errs::Error Set(std::string_view text);
  std::string String() const;
  static constexpr std::string_view Type() { return "console.PartnerUIConfig"; }

  std::map<std::string, UIConfig> Value;
};

// Mail server settings of a white-label tenant.
struct SMTPConfig {
  std::string ServerAddress;  // "server-address"
  std::string From;           // "from"
  std::string AuthType;       // "auth-type"
  std::string Login;          // "login"
  std::string Password;       // "password"
};

// Branding of a white-label tenant; YAML keys in the comments, each left out when empty.
struct WhiteLabelConfig {
  std::string TenantID;  // "tenant-id"
  std::string HostName;  // "host-name"
  std::string ExternalAddress;  // "external-address"
  std::string Name;  // "name"
  std::map<std::string, std::string> LogoURLs;  // "logo-urls"
  std::map<std::string, std::string> FaviconURLs;  // "favicon-urls"
  std::map<std::string, std::string> Colors;  // "colors"
  std::string SupportURL;  // "support-url"
  std::string DocsURL;  // "docs-url"
  std::string HomepageURL;  // "homepage-url"
  std::string GetInTouchURL;  // "get-in-touch-url"
  std::string SourceCodeURL;  // "source-code-url"
  std::string SocialURL;  // "social-url"
  std::string BlogURL;  // "blog-url"
  std::string PrivacyPolicyURL;  // "privacy-policy-url"
  std::string TermsOfServiceURL;  // "terms-of-service-url"
  std::string TermsOfUseURL;  // "terms-of-use-url"
  std::string GatewayURL;  // "gateway-url"
  std::string CompanyName;  // "company-name"
  std::string AddressLine1;  // "address-line1"
  std::string AddressLine2;  // "address-line2"
  std::string AdminLogsEmail;  // "admin-logs-email"
  std::string AdminLogsWebhookURL;  // "admin-logs-webhook-url"
  SMTPConfig SMTP;  // "smtp"
  bool FreeTrialsEnabled = false;  // "free-trials-enabled"
};

// The single tenant of a deployment: the same fields as WhiteLabelConfig, in the same order.
struct SingleWhiteLabelConfig : WhiteLabelConfig {
  // Whether a tenant is configured: its Name is set.
  bool Enabled() const { return !Name.empty(); }
  WhiteLabelConfig ToWhiteLabelConfig() const { return *this; }
};

}  // namespace console
