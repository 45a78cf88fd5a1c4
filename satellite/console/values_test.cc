/*
 * Checks that the console's configuration values parse, print and look up as promised. For four of
 * the types, RunSetCases runs a table of texts, comparing the printed form after a success and the
 * old value after a failure. The placement details and the partner UI settings have tests of their
 * own, which also read files made by TempFile. The white-label record has no Set, so its test
 * fills the fields directly.
 */
#include "satellite/console/values.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace console {
namespace {

// One Set of a value type: the text, whether it succeeds, and on success the String it prints.
struct SetCase {
  const char* text;
  bool ok;
  const char* printed;  // ignored when !ok
};

// Builds a fresh T for each case, so no case depends on an earlier one. The initial text must be
// one that T accepts: the default "" suits types for which empty changes nothing, while
// DepositToken has to pass a real word.
template <class T>
void RunSetCases(const char* type, const std::vector<SetCase>& cases, const char* initial = "") {
  for (const auto& c : cases) {
    T v;
    // A failed ASSERT returns from this helper only: the remaining cases are skipped, but the
    // calling test goes on with its next statement.
    ASSERT_FALSE(v.Set(initial)) << type;
    // Taken after the initial text is set, so a rejected text is compared with that value. With
    // "[1]" as the start, "[65536]" must still leave "[1]".
    const std::string before = v.String();
    errs::Error err = v.Set(c.text);
    // An Error is true when it holds a failure, so !err means success, and the message is asked
    // for only when there is one.
    EXPECT_EQ(!err, c.ok) << type << " " << c.text << ": " << (err ? err.Text() : "");
    if (c.ok) {
      EXPECT_EQ(v.String(), c.printed) << type << " " << c.text;
      // The printed form reads back to the same value.
      T again;
      // This compares printed texts, not contents. An empty list prints as "", and setting ""
      // leaves the fresh value alone, so the two agree without showing whether an empty and an
      // absent value differ inside.
      ASSERT_FALSE(again.Set(v.String())) << type << " " << v.String();
      EXPECT_EQ(again.String(), v.String()) << type;
    } else {
      EXPECT_EQ(v.String(), before) << type << " keeps its old value after " << c.text;
    }
  }
}

TEST(ValueTypes, TypeNames) {
  EXPECT_EQ(DepositToken::Type(), "console.DepositToken");
  EXPECT_EQ(AllowedPlacementIDsForNewProjects::Type(), "console.AllowedPlacementIDsForNewProjects");
  EXPECT_EQ(PlacementEdgeURLOverrides::Type(), "console.PlacementEdgeURLOverrides");
  EXPECT_EQ(PlacementDetails::Type(), "console.PlacementDetails");
  EXPECT_EQ(TieredPlacementProductMappings::Type(), "console.TieredPlacementProductMappings");
  EXPECT_EQ(PartnerAdminEmailMapping::Type(), "console.PartnerAdminEmailMapping");
  EXPECT_EQ(PartnerUIConfig::Type(), "console.PartnerUIConfig");
}

// Case is ignored and the lower-case word is kept, but spaces are not trimmed: "USDC" prints as
// "usdc" while " usdc" fails.
TEST(ValueTypes, DepositToken) {
  RunSetCases<DepositToken>("DepositToken",
                            {{"USDC", true, "usdc"},
                             {"quarn", true, "quarn"},
                             {"None", true, "none"},
                             {"", false, ""},
                             {"btc", false, ""},
                             {" usdc", false, ""}},
                            "none");
  // Enabled compares with the lower-case words exactly, so it can hold here only if Set stored
  // "usdc" and not the text as typed.
  DepositToken t;
  ASSERT_FALSE(t.Set("UsDc"));
  EXPECT_TRUE(t.Enabled());
  ASSERT_FALSE(t.Set("none"));
  EXPECT_FALSE(t.Enabled());
}

// Numbers must be whole and within 0 to 65535; quoted numbers are not converted. Starting from
// "[1]" separates the two kinds of empty: "[]" clears the list, "" keeps it.
TEST(ValueTypes, AllowedPlacementIDs) {
  RunSetCases<AllowedPlacementIDsForNewProjects>("AllowedPlacementIDs", {
                                                                           {"[0, 10]", true, "[0,10]"},
                                                                           {"[]", true, ""},
                                                                           {"", true, "[1]"},  // empty changes nothing
                                                                           {"[65535]", true, "[65535]"},
                                                                           {"[65536]", false, ""},
                                                                           {"[-1]", false, ""},
                                                                           {"[1.5]", false, ""},
                                                                           {"[\"1\"]", false, ""},
                                                                           {"{}", false, ""},
                                                                           {"[1,", false, ""},
                                                                       },
                                                 "[1]");
  AllowedPlacementIDsForNewProjects ids;
  errs::Error err = ids.Set("[1,");
  EXPECT_TRUE(kJSONError.Has(err));
}

// Keys follow the 16-bit range too, so "70000" fails as "x" does. An empty address vanishes from
// the output, yet its placement stays as "1":{}; only a map without placements prints as "".
TEST(ValueTypes, PlacementEdgeURLOverrides) {
  RunSetCases<PlacementEdgeURLOverrides>(
      "PlacementEdgeURLOverrides",
      {
          {R"({"10": {"authService": "https://auth", "gatewayEndpoint": "https://gw"}})", true,
           R"({"10":{"authService":"https://auth","gatewayEndpoint":"https://gw"}})"},
          {R"({"1": {"authService": ""}})", true, R"({"1":{}})"},
          {"{}", true, ""},
          {R"({"x": {}})", false, ""},
          {R"({"70000": {}})", false, ""},
          {R"({"1": {"authService": 3}})", false, ""},
          {"[1]", false, ""},
      });
  PlacementEdgeURLOverrides o;
  EXPECT_FALSE(o.Get(10).second);  // absent map
  ASSERT_FALSE(o.Set(R"({"10": {"publicLinksharing": "https://link"}})"));
  auto [got, found] = o.Get(10);
  EXPECT_TRUE(found);
  EXPECT_EQ(got.PublicLinksharing, "https://link");
  auto [none, missing] = o.Get(11);
  EXPECT_FALSE(missing);
  EXPECT_EQ(none, EdgeURLOverrides{});
}

// Keys print in ascending order whatever the input order, because the mapping is a sorted map.
// Product IDs are signed 32-bit: -1 is accepted, and 2147483648 is one above the largest.
TEST(ValueTypes, TieredPlacementProductMappings) {
  RunSetCases<TieredPlacementProductMappings>("TieredPlacementProductMappings",
                                              {
                                                  {R"( {"archive": {"10": 3, "0": -1}} )", true,
                                                   R"({"archive":{"0":-1,"10":3}})"},
                                                  {"{}", true, ""},
                                                  {"   ", false, ""},  // white space only is no JSON
                                                  {R"({"global": {"x": 1}})", false, ""},
                                                  {R"({"global": {"1": 2147483648}})", false, ""},
                                                  {R"({"global": [1]})", false, ""},
                                              });
  TieredPlacementProductMappings m;
  errs::Error err = m.Set("{");
  EXPECT_TRUE(kJSONError.Has(err));  // the reader's error stays reachable as the cause
  // Set takes tier names that IsValid refuses, such as "bogus", so a caller that needs a known
  // tier must ask IsValid separately.
  ASSERT_FALSE(m.Set(R"({"global": {"5": 7}, "bogus": {}})"));
  ASSERT_NE(m.GetMapping("global"), nullptr);
  EXPECT_EQ(m.GetMapping("global")->at(5), 7);
  // A valid tier that was not configured still gives null, so test the pointer before using it.
  EXPECT_EQ(m.GetMapping("archive"), nullptr);
  EXPECT_TRUE(MigrationTargetTier{"archive"}.IsValid());
  EXPECT_FALSE(MigrationTargetTier{"bogus"}.IsValid());
}

// The outer value must be an object even when empty: "{}" is accepted and "[]" is not.
TEST(ValueTypes, PartnerAdminEmailMapping) {
  RunSetCases<PartnerAdminEmailMapping>("PartnerAdminEmailMapping",
                                        {
                                            {R"({"acme": "admin@acme.test"})", true, R"({"acme":"admin@acme.test"})"},
                                            {"{}", true, ""},
                                            {R"({"acme": 1})", false, ""},
                                            {"[]", false, ""},
                                            {"{", false, ""},
                                        });
  PartnerAdminEmailMapping m;
  ASSERT_FALSE(m.Set(R"({"a": "x@y.z", "b": "u@v.w"})"));
  EXPECT_EQ(m.Get("b"), std::make_pair(std::string("u@v.w"), true));
  EXPECT_FALSE(m.Get("c").second);
  EXPECT_EQ(m.GetAllPartners().size(), 2u);
}

// Two entries share ID 10 so that Get and GetMap give different answers. Only the first of them
// has the optional keys, and the last leaves out most fields, which Set must tolerate.
constexpr const char* kDetailsYAML = R"(
- id: 0
  id-name: global
  name: Global
  short-name: GL
  title: Globally distributed
  description: the default
- id: 10
  id-name: eu
  name: Europe
  short-name: EU
  title: European Union
  description: nodes in the EU
  wait-list-url: https://wait.example
  lucide-icon: globe
- id: 10
  name: Second
)";

TEST(ValueTypes, PlacementDetailsFromText) {
  PlacementDetails d;
  ASSERT_FALSE(d.Set(kDetailsYAML));
  ASSERT_EQ(d.Details().size(), 3u);
  auto [first, found] = d.Get(10);
  ASSERT_TRUE(found);
  EXPECT_EQ(first.Name, "Europe");  // Get finds the first of two with the same ID
  EXPECT_EQ(first.WaitlistURL, "https://wait.example");
  EXPECT_EQ(first.LucideIcon, "globe");
  EXPECT_EQ(d.GetMap().at(10).Name, "Second");  // GetMap keeps the last
  EXPECT_FALSE(d.Get(5).second);

  PlacementDetails again;
  ASSERT_FALSE(again.Set(d.String()));
  // Compares whole records, not printed texts. Pending takes part as well, but stays false on both
  // sides since YAML never carries it.
  EXPECT_EQ(again.Details(), d.Details());
  // Equal first and last positions mean the key occurs at most once; the comparison above has
  // already shown that the one address survived printing.
  EXPECT_EQ(d.String().find("wait-list-url"), d.String().rfind("wait-list-url"));  // left out when empty

  PlacementDetails empty;
  EXPECT_EQ(empty.String(), "");
  ASSERT_FALSE(empty.Set("   "));  // white space reads as an empty document
  EXPECT_TRUE(empty.Details().empty());

  // The record carries its own ID beside the map key, because Get matches the ID field.
  d.SetMap({{3, PlacementDetail{.ID = 3, .Name = "three"}}});
  ASSERT_EQ(d.Details().size(), 1u);
  EXPECT_EQ(d.Get(3).first.Name, "three");
}

TEST(ValueTypes, PlacementDetailsErrorsKeepTheOldList) {
  struct Case {
    const char* text;
    const errs::Class* cause;  // the class reachable from the error, or none
  };
  // The rows fail at different stages: opening a file, converting a field, parsing, and finding a
  // list of maps. The ending alone selects a file, so the ".yml" path is parsed as plain text.
  const Case cases[] = {
      {"/nonexistent/placements.yaml", nullptr},
      {"/nonexistent/placements.yml", &kYAMLError},  // not a file: YAML text, which is no list
      {"- id: [1]", &kYAMLError},
      {"- id: 1\n  name: [", &kYAMLError},
      {"{a: 1}", &kYAMLError},
      {"- plain", &kYAMLError},
  };
  for (const auto& c : cases) {
    PlacementDetails d;
    ASSERT_FALSE(d.Set("- id: 7"));
    errs::Error err = d.Set(c.text);
    ASSERT_TRUE(err) << c.text;
    if (c.cause) {
      EXPECT_TRUE(c.cause->Has(err)) << c.text << ": " << err.Text();
    }
    // Must stop the test on failure, since the next line indexes the first element.
    ASSERT_EQ(d.Details().size(), 1u) << c.text;
    EXPECT_EQ(d.Details()[0].ID, 7);
  }
}

// Keeps a file on disk for the lifetime of the object. The process ID goes in front, keeping
// parallel test processes apart and leaving the ".yaml" ending that Set looks for. Names must
// differ within one process, or two objects would share a file.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& content) {
    path_ = std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path_) << content;
  }
  // Also runs when a failed ASSERT leaves the test early.
  ~TempFile() { std::filesystem::remove(path_); }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

TEST(ValueTypes, PlacementDetailsFromFile) {
  TempFile good("placements.yaml", kDetailsYAML);
  PlacementDetails d;
  ASSERT_FALSE(d.Set("  " + good.Path() + "\n"));  // trimmed before the suffix is looked at
  EXPECT_EQ(d.Details().size(), 3u);

  TempFile bad("bad-placements.yaml", "- id: [");
  errs::Error err = d.Set(bad.Path());
  ASSERT_TRUE(err);
  EXPECT_TRUE(kYAMLError.Has(err));
  EXPECT_EQ(d.Details().size(), 3u);
}

TEST(ValueTypes, PartnerUIConfig) {
  PartnerUIConfig ui;
  EXPECT_EQ(ui.String(), "");  // not "{}"
  ASSERT_FALSE(ui.Set(R"(
acme:
  billing:
    show: true
    plans: [a, b]
  signup:
    title: Welcome
other: {}
)"));
  ASSERT_EQ(ui.Value.size(), 2u);
  // Section values stay YAML nodes, so the reader picks the type at the lookup.
  EXPECT_TRUE(ui.Value.at("acme").Billing.at("show").as<bool>());
  EXPECT_EQ(ui.Value.at("acme").Billing.at("plans").size(), 2u);
  EXPECT_TRUE(ui.Value.at("other").Upgrade.empty());

  PartnerUIConfig again;
  ASSERT_FALSE(again.Set(ui.String()));
  // UIConfig defines no comparison, so the printed texts stand in for the values.
  EXPECT_EQ(again.String(), ui.String());
  EXPECT_EQ(ui.String().find("upgrade"), std::string::npos);  // empty sections are left out

  // One value goes through all the bad texts in turn: a list, a partner that is no map, a section
  // that is no map, broken YAML and a file that does not exist. Each must leave the earlier
  // settings whole.
  for (const char* bad : {"- a", "acme: [1]", "acme:\n  billing: 3", "a: [", "/nonexistent/ui.yaml"}) {
    errs::Error err = again.Set(bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(again.String(), ui.String()) << bad;
  }
  TempFile file("ui.yaml", "acme:\n  upgrade:\n    x: 1\n");
  ASSERT_FALSE(again.Set(file.Path()));
  EXPECT_EQ(again.Value.at("acme").Upgrade.at("x").as<int>(), 1);
  // White space is an empty document and clears the settings, whereas "" would have kept them.
  ASSERT_FALSE(again.Set(" "));
  EXPECT_EQ(again.String(), "");
}

TEST(WhiteLabel, EnabledAndCopy) {
  SingleWhiteLabelConfig s;
  EXPECT_FALSE(s.Enabled());
  s.Name = "Tenant";
  s.TenantID = "t1";
  s.Colors["primary"] = "#fff";
  s.SMTP.From = "noreply@tenant.test";
  s.FreeTrialsEnabled = true;
  EXPECT_TRUE(s.Enabled());
  // The copy keeps only the base part. Nothing is lost because the derived type adds no fields;
  // one added there would be dropped here. The checks below cover a text, a map, the nested record
  // and a flag.
  WhiteLabelConfig w = s.ToWhiteLabelConfig();
  EXPECT_EQ(w.Name, "Tenant");
  EXPECT_EQ(w.TenantID, "t1");
  EXPECT_EQ(w.Colors.at("primary"), "#fff");
  EXPECT_EQ(w.SMTP.From, "noreply@tenant.test");
  EXPECT_TRUE(w.FreeTrialsEnabled);
}

}  // namespace
}  // namespace console
