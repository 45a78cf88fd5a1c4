/*
 * Turns the texts of configuration flags into typed values and back. Each Set parses into a local
 * value and stores it only once the whole text has been accepted, so a failed Set leaves the
 * earlier value in place. JSON goes through ParseJSON and YAML through SetFromYAML, which turn the
 * libraries' exceptions into returned errors. An empty text is a successful no-op, except for the
 * deposit token, which refuses it. The String methods write text that the matching Set can read,
 * and an empty text for an empty value.
 */
#include "satellite/console/values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/strconv/strconv.h"
#include "platform/strfmt/strfmt.h"

namespace console {
namespace {

using json = nlohmann::json;

std::string_view TrimSpace(std::string_view s) {
  // The cast is needed because isspace is undefined for negative values, which a plain char can
  // hold for bytes above 0x7f.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The parser throws on malformed input, including blank text; catching here lets callers deal with
// returned errors only.
errs::Result<json> ParseJSON(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return errs::Unexpected(kJSONError.New(e.what()));
  }
}

// Accepts whole numbers from 0 to 65535. 65536, -1 and 1.0 are refused, the last because the
// parser reads it as a floating-point number.
errs::Result<uint16_t> PlacementFromJSON(const json& j) {
  if (j.is_number_unsigned() && j.get<uint64_t>() <= UINT16_MAX) return static_cast<uint16_t>(j.get<uint64_t>());
  // An unsigned number that failed the first test comes here too, since is_number_integer covers
  // both kinds. 2^64-1 read as int64_t becomes -1 and is still refused.
  if (j.is_number_integer() && j.get<int64_t>() >= 0 && j.get<int64_t>() <= UINT16_MAX) {
    return static_cast<uint16_t>(j.get<int64_t>());
  }
  return errs::Unexpected(kJSONError.Newf("cannot read {} as a placement number", j.dump()));
}

// JSON object keys are texts, so the number is parsed from decimal digits, limited to 16 bits so
// that the cast loses nothing.
errs::Result<uint16_t> PlacementFromKey(const std::string& key) {
  auto v = strconv::ParseUint(key, 10, 16);
  if (!v) return errs::Unexpected(kJSONError.Newf("cannot read key {} as a placement number", strfmt::Quote(key)));
  return static_cast<uint16_t>(*v);
}

// Numbers and booleans are not converted to text; the error shows the offending JSON and names the
// field through what.
errs::Result<std::string> StringFromJSON(const json& j, std::string_view what) {
  if (!j.is_string()) return errs::Unexpected(kJSONError.Newf("cannot read {} as the text of {}", j.dump(), what));
  return j.get<std::string>();
}

// Reads a file named by a configuration text.
errs::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errs::Unexpected(errs::Newf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream out;
  // An empty file sets the fail bit on out, not on in, so it yields an empty text rather than an
  // error.
  out << in.rdbuf();
  if (in.bad()) return errs::Unexpected(errs::Newf("read {}: {}", path, std::strerror(errno)));
  return out.str();
}

errs::Result<YAML::Node> ParseYAML(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return errs::Unexpected(kYAMLError.New(e.what()));
  }
}

// The YAML text of a Set: the file's contents when the text names a ".yaml" file. The messages
// name what is read: text_failure for inline YAML, file_failure for a file's YAML.
struct YAMLSource {
  const char* read_failure;  // with the path and the error
  const char* file_failure;
  const char* text_failure;
};

// Shared body of the YAML Set methods. Decode gets the parsed root and must store its result only
// as its last step, because an error or exception from it is reported as a failed Set. A text of
// blanks alone is not the no-op case: it trims to nothing, parses as a null root and reaches
// decode.
template <class Decode>
errs::Error SetFromYAML(std::string_view raw, const YAMLSource& src, Decode decode) {
  if (raw.empty()) return {};
  std::string text(TrimSpace(raw));
  const char* failure = src.text_failure;
  // The suffix alone decides between a path and inline YAML; trimming first keeps a trailing
  // newline from hiding it.
  if (text.ends_with(".yaml")) {
    auto content = ReadFile(text);
    // The format comes from a run-time string, hence fmt::runtime. It takes two arguments, the
    // path and the error, while the other two messages take just the error.
    if (!content) return errs::WithCause(fmt::format(fmt::runtime(src.read_failure), text, content.error()), content.error());
    text = std::move(*content);
    failure = src.file_failure;
  }
  // Captures the message by value, so it has to be created after the choice between file and
  // inline text has been made.
  auto fail = [failure](const errs::Error& e) { return errs::WithCause(fmt::format(fmt::runtime(failure), e), e); };
  auto node = ParseYAML(text);
  if (!node) return fail(node.error());
  // Conversions such as as<int64_t>() inside decode throw on a value of the wrong kind; this makes
  // them an ordinary parse failure.
  try {
    if (auto e = decode(*node)) return fail(e);
  } catch (const YAML::Exception& e) {
    return fail(kYAMLError.New(e.what()));
  }
  return {};
}

// Names the kind of a node for error messages; null and undefined nodes both come out as
// "nothing".
std::string YAMLKind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar: return "a scalar";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a map";
    default: return "nothing";
  }
}

// A missing key and an explicit null both give an empty text. A list or map under the key makes
// as<std::string>() throw, which SetFromYAML catches.
std::string OptionalText(const YAML::Node& m, const char* key) {
  const YAML::Node v = m[key];
  return v && !v.IsNull() ? v.as<std::string>() : std::string();
}

}  // namespace

// Case is ignored and the lower-case form is stored, so "USDC" becomes "usdc". The error quotes
// the text as it was given.
errs::Error DepositToken::Set(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower != "none" && lower != "quarn" && lower != "usdc") {
    return errs::Newf("invalid deposit token {}, must be one of: none, quarn, usdc", strfmt::Quote(text));
  }
  value_ = std::move(lower);
  return {};
}

// "[0, 10]" stores placements 0 and 10 in that order, and duplicates are kept. Both "null" and
// "[]" clear the list, whereas an empty text leaves it alone.
errs::Error AllowedPlacementIDsForNewProjects::Set(std::string_view text) {
  if (text.empty()) return {};
  auto j = ParseJSON(text);
  if (!j) return j.error();
  std::vector<PlacementConstraint> ids;
  if (!j->is_null()) {
    if (!j->is_array()) return kJSONError.Newf("cannot read {} as a list of placement numbers", j->dump());
    for (const auto& item : *j) {
      auto p = PlacementFromJSON(item);
      if (!p) return p.error();
      ids.emplace_back(*p);
    }
  }
  ids_ = std::move(ids);
  return {};
}

std::string AllowedPlacementIDsForNewProjects::String() const {
  if (ids_.empty()) return "";
  json j = json::array();
  for (auto id : ids_) j.push_back(id.value);
  return j.dump();
}

// Reads an object such as {"1": {"authService": "x"}}. "null" drops the map altogether, while "{}"
// stores an empty one; Get and String treat the two alike.
errs::Error PlacementEdgeURLOverrides::Set(std::string_view text) {
  if (text.empty()) return {};
  auto j = ParseJSON(text);
  if (!j) return j.error();
  if (j->is_null()) {
    overrideMap_.reset();
    return {};
  }
  if (!j->is_object()) return kJSONError.Newf("cannot read {} as placement edge URL overrides", j->dump());
  std::map<uint16_t, EdgeURLOverrides> m;
  for (const auto& [key, value] : j->items()) {
    auto p = PlacementFromKey(key);
    if (!p) return p.error();
    if (!value.is_object()) return kJSONError.Newf("cannot read {} as edge URL overrides", value.dump());
    EdgeURLOverrides o;
    // Pairs each JSON name with the member it fills. The pointers refer to o, so o may be moved
    // into the map only after the loop.
    const std::pair<const char*, std::string*> fields[] = {{"authService", &o.AuthService},
                                                           {"publicLinksharing", &o.PublicLinksharing},
                                                           {"internalLinksharing", &o.InternalLinksharing},
                                                           {"gatewayEndpoint", &o.GatewayEndpoint}};
    for (const auto& [name, dest] : fields) {
      auto it = value.find(name);
      // Absent and null fields stay empty, and names outside the table are ignored.
      if (it == value.end() || it->is_null()) continue;
      auto s = StringFromJSON(*it, name);
      if (!s) return s.error();
      *dest = std::move(*s);
    }
    m[*p] = std::move(o);
  }
  overrideMap_ = std::move(m);
  return {};
}

std::string PlacementEdgeURLOverrides::String() const {
  if (!overrideMap_ || overrideMap_->empty()) return "";
  json out = json::object();
  for (const auto& [placement, o] : *overrideMap_) {
    json v = json::object();
    if (!o.AuthService.empty()) v["authService"] = o.AuthService;
    if (!o.PublicLinksharing.empty()) v["publicLinksharing"] = o.PublicLinksharing;
    if (!o.InternalLinksharing.empty()) v["internalLinksharing"] = o.InternalLinksharing;
    if (!o.GatewayEndpoint.empty()) v["gatewayEndpoint"] = o.GatewayEndpoint;
    // The JSON object orders its keys as texts, so placement 10 is written before placement 2.
    out[std::to_string(placement)] = std::move(v);
  }
  return out.dump();
}

// Returns a copy; the flag tells a placement without an entry from one whose overrides are all
// empty.
std::pair<EdgeURLOverrides, bool> PlacementEdgeURLOverrides::Get(PlacementConstraint placement) const {
  if (!overrideMap_) return {{}, false};
  auto it = overrideMap_->find(placement.value);
  if (it == overrideMap_->end()) return {{}, false};
  return {it->second, true};
}

errs::Error PlacementDetails::Set(std::string_view text) {
  return SetFromYAML(text,
                     {"Couldn't read placement config file from {}: {}", "failed to parse placement config YAML file: {}",
                      "failed to parse placement config YAML: {}"},
                     [this](const YAML::Node& root) -> errs::Error {
                       // Collected apart from details_, so a bad item late in the list cannot
                       // leave half of the new entries behind.
                       std::vector<PlacementDetail> details;
                       if (!root.IsNull()) {
                         if (!root.IsSequence()) {
                           return kYAMLError.Newf("cannot read {} as a list of placement details", YAMLKind(root));
                         }
                         for (const auto& item : root) {
                           if (!item.IsMap()) {
                             return kYAMLError.Newf("cannot read {} as a placement detail", YAMLKind(item));
                           }
                           PlacementDetail d;
                           // Without an id the member keeps its default. Text that is not a whole
                           // number throws and fails the Set.
                           if (item["id"] && !item["id"].IsNull()) d.ID = item["id"].as<int64_t>();
                           d.IdName = OptionalText(item, "id-name");
                           d.Name = OptionalText(item, "name");
                           d.ShortName = OptionalText(item, "short-name");
                           d.Title = OptionalText(item, "title");
                           d.Description = OptionalText(item, "description");
                           d.WaitlistURL = OptionalText(item, "wait-list-url");
                           d.LucideIcon = OptionalText(item, "lucide-icon");
                           details.push_back(std::move(d));
                         }
                       }
                       details_ = std::move(details);
                       return {};
                     });
}

std::string PlacementDetails::String() const {
  if (details_.empty()) return "";
  YAML::Emitter out;
  out << YAML::BeginSeq;
  for (const auto& d : details_) {
    out << YAML::BeginMap;
    out << YAML::Key << "id" << YAML::Value << d.ID;
    out << YAML::Key << "id-name" << YAML::Value << d.IdName;
    out << YAML::Key << "name" << YAML::Value << d.Name;
    out << YAML::Key << "short-name" << YAML::Value << d.ShortName;
    out << YAML::Key << "title" << YAML::Value << d.Title;
    out << YAML::Key << "description" << YAML::Value << d.Description;
    // These two keys are left out when empty; the ones above are written even then. Set reads a
    // missing key as an empty text, so both forms read back the same.
    if (!d.WaitlistURL.empty()) out << YAML::Key << "wait-list-url" << YAML::Value << d.WaitlistURL;
    if (!d.LucideIcon.empty()) out << YAML::Key << "lucide-icon" << YAML::Value << d.LucideIcon;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  return std::string(out.c_str()) + "\n";
}

// Searches in list order, so the first of several entries with the same ID is returned.
std::pair<PlacementDetail, bool> PlacementDetails::Get(PlacementConstraint placement) const {
  for (const auto& d : details_) {
    if (d.ID == placement.value) return {d, true};
  }
  return {{}, false};
}

std::map<uint16_t, PlacementDetail> PlacementDetails::GetMap() const {
  std::map<uint16_t, PlacementDetail> m;
  // A later entry with the same ID replaces an earlier one, unlike in Get.
  for (const auto& d : details_) m[static_cast<uint16_t>(d.ID)] = d;
  return m;
}

// The list ends up in ascending key order. The keys themselves are dropped, so each detail must
// already carry its ID.
void PlacementDetails::SetMap(const std::map<uint16_t, PlacementDetail>& details) {
  details_.clear();
  for (const auto& [id, d] : details) details_.push_back(d);
}

const std::vector<std::string>& ValidMigrationTiers() {
  static const std::vector<std::string>* tiers = new std::vector<std::string>{"archive", "global"};
  return *tiers;
}

// Exact, case-sensitive match: "archive" is valid, "Archive" is not.
bool MigrationTargetTier::IsValid() const {
  const auto& tiers = ValidMigrationTiers();
  return std::find(tiers.begin(), tiers.end(), value) != tiers.end();
}

// Reads tier name, then placement, then product ID: {"global": {"1": 2}} maps placement 1 to
// product 2. Tier names are not compared with ValidMigrationTiers here, so an unknown one is
// stored as well.
errs::Error TieredPlacementProductMappings::Set(std::string_view text) {
  if (text.empty()) return {};
  auto decode = [](std::string_view t) -> errs::Result<std::optional<std::map<std::string, Mapping>>> {
    auto j = ParseJSON(TrimSpace(t));
    if (!j) return errs::Unexpected(j.error());
    if (j->is_null()) return std::nullopt;
    if (!j->is_object()) return errs::Unexpected(kJSONError.Newf("cannot read {} as tier mappings", j->dump()));
    std::map<std::string, Mapping> out;
    for (const auto& [tier, products] : j->items()) {
      if (!products.is_object() && !products.is_null()) {
        return errs::Unexpected(kJSONError.Newf("cannot read {} as the products of tier {}", products.dump(), tier));
      }
      // Creates the entry before the null test, so a tier given as null is kept with no products
      // and GetMapping returns an empty mapping for it, not a null pointer.
      Mapping& m = out[tier];
      if (products.is_null()) continue;
      for (const auto& [key, id] : products.items()) {
        auto p = PlacementFromKey(key);
        if (!p) return errs::Unexpected(p.error());
        // The unsigned test is separate because 2^64-1 read as int64_t turns into -1, which would
        // pass both signed limits.
        if (!id.is_number_integer() || id.get<int64_t>() < INT32_MIN || id.get<int64_t>() > INT32_MAX ||
            (id.is_number_unsigned() && id.get<uint64_t>() > INT32_MAX)) {
          return errs::Unexpected(kJSONError.Newf("cannot read {} as a product ID", id.dump()));
        }
        m[*p] = static_cast<int32_t>(id.get<int64_t>());
      }
    }
    return out;
  };
  auto m = decode(text);
  if (!m) {
    return errs::WithCause("failed to parse TieredPlacementProductMappings: " + m.error().Text(), m.error());
  }
  mappings_ = std::move(*m);
  return {};
}

std::string TieredPlacementProductMappings::String() const {
  if (!mappings_ || mappings_->empty()) return "";
  json out = json::object();
  for (const auto& [tier, products] : *mappings_) {
    json v = json::object();
    for (const auto& [placement, id] : products) v[std::to_string(placement)] = id;
    out[tier] = std::move(v);
  }
  return out.dump();
}

// Null means that no mappings are set or the tier is unknown. The pointer leads into mappings_, so
// it must not be kept across a later Set.
const TieredPlacementProductMappings::Mapping* TieredPlacementProductMappings::GetMapping(std::string_view tier) const {
  if (!mappings_) return nullptr;
  auto it = mappings_->find(std::string(tier));
  return it == mappings_->end() ? nullptr : &it->second;
}

std::vector<std::string> TieredPlacementProductMappings::Tiers() const {
  std::vector<std::string> out;
  if (mappings_) {
    for (const auto& [tier, m] : *mappings_) out.push_back(tier);
  }
  return out;
}

// "null" clears the mapping. A null address for a partner is an error, and address syntax is not
// examined here: any JSON string is stored.
errs::Error PartnerAdminEmailMapping::Set(std::string_view text) {
  if (text.empty()) return {};
  auto j = ParseJSON(text);
  if (!j) return j.error();
  if (j->is_null()) {
    mapping_.reset();
    return {};
  }
  if (!j->is_object()) return kJSONError.Newf("cannot read {} as a partner mapping", j->dump());
  std::map<std::string, std::string> m;
  for (const auto& [partner, email] : j->items()) {
    auto s = StringFromJSON(email, partner);
    if (!s) return s.error();
    m[partner] = std::move(*s);
  }
  mapping_ = std::move(m);
  return {};
}

std::string PartnerAdminEmailMapping::String() const {
  if (!mapping_ || mapping_->empty()) return "";
  return json(*mapping_).dump();
}

// The flag separates an unknown partner from one mapped to an empty address.
std::pair<std::string, bool> PartnerAdminEmailMapping::Get(std::string_view partner) const {
  if (!mapping_) return {"", false};
  auto it = mapping_->find(std::string(partner));
  if (it == mapping_->end()) return {"", false};
  return {it->second, true};
}

std::vector<std::string> PartnerAdminEmailMapping::GetAllPartners() const {
  std::vector<std::string> out;
  if (mapping_) {
    for (const auto& [partner, email] : *mapping_) out.push_back(partner);
  }
  return out;
}

namespace {

// Ties a YAML key to the member of UIConfig that holds its section.
struct UIField {
  const char* key;
  std::map<std::string, YAML::Node> UIConfig::*field;
};
// PartnerUIConfig::Set and String both walk this table, so reading and writing agree on the keys.
// A section without a row here is neither read nor written; the row order is the order of output.
constexpr UIField kUIFields[] = {{"billing", &UIConfig::Billing},
                                 {"onboarding", &UIConfig::Onboarding},
                                 {"upgrade", &UIConfig::Upgrade},
                                 {"pricing-plan", &UIConfig::PricingPlan},
                                 {"signup", &UIConfig::Signup}};

}  // namespace

errs::Error PartnerUIConfig::Set(std::string_view text) {
  return SetFromYAML(
      text,
      {"Couldn't read partner UI config file from {}: {}", "failed to parse partner UI config YAML file: {}",
       "failed to parse config YAML: {}"},
      [this](const YAML::Node& root) -> errs::Error {
        std::map<std::string, UIConfig> value;
        if (!root.IsNull()) {
          if (!root.IsMap()) return kYAMLError.Newf("cannot read {} as partner UI settings", YAMLKind(root));
          for (const auto& partner : root) {
            // Adds the partner even when its settings turn out to be null, so it is present with
            // empty sections.
            UIConfig& ui = value[partner.first.as<std::string>()];
            const YAML::Node& cfg = partner.second;
            if (cfg.IsNull()) continue;
            if (!cfg.IsMap()) return kYAMLError.Newf("cannot read {} as UI settings", YAMLKind(cfg));
            for (const auto& f : kUIFields) {
              // Looking up just the known keys means that other keys under a partner are skipped
              // without an error.
              const YAML::Node section = cfg[f.key];
              if (!section || section.IsNull()) continue;
              if (!section.IsMap()) return kYAMLError.Newf("cannot read {} as {}", YAMLKind(section), f.key);
              // A YAML node is a handle that shares its data with other copies; the clone gives
              // the record values independent of the parsed document.
              for (const auto& kv : section) (ui.*f.field)[kv.first.as<std::string>()] = YAML::Clone(kv.second);
            }
          }
        }
        Value = std::move(value);
        return {};
      });
}

std::string PartnerUIConfig::String() const {
  if (Value.empty()) return "";
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [partner, ui] : Value) {
    out << YAML::Key << partner << YAML::Value << YAML::BeginMap;
    for (const auto& f : kUIFields) {
      const auto& section = ui.*f.field;
      // Empty sections are omitted, but the partner is still written with an empty map, so it
      // survives being read back.
      if (section.empty()) continue;
      out << YAML::Key << f.key << YAML::Value << YAML::BeginMap;
      for (const auto& [k, v] : section) out << YAML::Key << k << YAML::Value << v;
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

}  // namespace console
