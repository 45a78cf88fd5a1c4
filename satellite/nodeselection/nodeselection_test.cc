/*
 * Evaluates expression texts in both environments and applies the results to small hand-made
 * nodes. Filters are judged by which nodes they match and by their text form, attributes by the
 * text they give for a node, groups by the numbers they assign, and failures by exact message and,
 * in places, error class. Further tests pin the order of the environment entries and the metrics
 * registered at start-up. The helpers build ids, nodes and tags, and the state made by Init is
 * shared by the tests.
 */
#include "satellite/nodeselection/nodeselection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "platform/metrics/metrics.h"
#include "testutil/tempdir.h"

namespace nodeselection {
namespace {

// Different arguments give different ids, and the fixed byte keeps even ID(0) from being the
// all-zero id that stands for no node.
quarn::NodeID ID(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a[0] = b;
  a[3] = 0x3c;
  return quarn::NodeID(a);
}

// A key is either a function name or an operator; operators are turned into their symbols so that
// both kinds fit in one list.
std::vector<std::string> KeyTexts(const expr::Env& env) {
  std::vector<std::string> out;
  for (const expr::Key& k : env.Keys()) {
    if (const auto* s = std::get_if<std::string>(&k)) {
      out.push_back(*s);
    } else {
      out.emplace_back(expr::OpSymbol(std::get<expr::Op>(k)));
    }
  }
  return out;
}

TEST(Environments, EntriesInOrder) {
  Init();
  // Comparing vectors checks the order as well as the names, so moving a Define call in the
  // builder fails here too.
  EXPECT_EQ(KeyTexts(filterEnvironment()),
            (std::vector<std::string>{"country", "continent", "all", "&&", "||", "tag", "exclude", "empty", "notEmpty",
                                      "nodelist", "select", "none", "successfulAtLeastPercent"}));
  EXPECT_EQ(KeyTexts(attributeEnvironment()),
            (std::vector<std::string>{"node_attribute", "subnet", "eq", "if", "group", "same"}));
}

TEST(Init, MetricsShowInTheWalk) {
  Init();
  std::map<std::string, std::vector<std::string>> seen;  // measurement -> fields
  // The walk covers the whole default registry, so series are kept only if their scope tag names
  // this package.
  metrics::Default().Stats([&](const metrics::SeriesKey& key, std::string_view field, double value) {
    for (const auto& [k, v] : key.tags) {
      if (k == "scope" && v == "satellite/nodeselection") {
        seen[key.measurement].emplace_back(field);
        // Holds as long as nothing in this program updates these metrics.
        EXPECT_EQ(value, 0) << key.measurement << " " << field;
      }
    }
  });
  const char* meters[] = {"stream-empty",
                          "stream-sufficient",
                          "stream-node-excluded",
                          "stream-node-already-selected",
                          "stream-node-selected-twice",
                          "stream-node-selected",
                          "random-stream-empty",
                          "random-stream-node-excluded",
                          "random-stream-node-already-selected",
                          "random-stream-node-selected",
                          "choiceofn-stream-empty",
                          "choiceofn-stream-node-excluded",
                          "choiceofn-stream-node-already-selected",
                          "choiceofn-stream-node-selected"};
  const char* values[] = {"choice-of-n-excluded-count", "choice-of-n-already-selected-count",
                          "random-stream-all-node-count"};
  // Indexing the map adds an empty entry for a missing name, so an unregistered meter fails the
  // comparison instead of stopping the test.
  for (const char* m : meters) EXPECT_EQ(seen[m], (std::vector<std::string>{"total"})) << m;
  for (const char* v : values) {
    EXPECT_EQ(seen[v], (std::vector<std::string>{"count", "sum", "min", "max", "recent"})) << v;
  }
  // 14 meters and 3 values. The lookups above have already added any missing name, so what this
  // catches is an extra measurement in the scope.
  EXPECT_EQ(seen.size(), 17u);
}

// The remaining fields keep their defaults; in particular Tags is absent, not an empty list.
SelectedNode Node(uint8_t id, std::string_view country) {
  SelectedNode n;
  n.ID = ID(id);
  n.CountryCode = location::ToCountryCode(country);
  return n;
}

// NodeID and SignedAt stay at their defaults, as the expressions tested here select on signer,
// name and value.
NodeTag Tag(const quarn::NodeID& signer, std::string name, std::string_view value) {
  NodeTag t;
  t.Signer = signer;
  t.Name = std::move(name);
  t.Value.assign(value.begin(), value.end());
  return t;
}

TEST(FilterFromString, Expressions) {
  // Differs from the ids of the four nodes, so the tags are signed by someone other than their
  // carrier.
  const quarn::NodeID signer = ID(200);
  const std::string s = signer.String();

  SelectedNode de_soc = Node(1, "DE");
  de_soc.Tags = NodeTags{Tag(signer, "soc2", "true")};
  de_soc.Email = "a@b";
  // With 5000 here, 100 on fr_soc and 0 on the others, "> 1000" picks one node, and ">= 100.0"
  // also picks fr_soc, exactly on the limit.
  de_soc.FreeDisk = 5000;
  // Carries the same tag name with another value, which separates a test on the value from a test
  // on mere presence.
  SelectedNode de_plain = Node(2, "DE");
  de_plain.Tags = NodeTags{Tag(signer, "soc2", "")};
  SelectedNode fr_soc = Node(3, "FR");
  fr_soc.Tags = NodeTags{Tag(signer, "soc2", "true")};
  fr_soc.FreeDisk = 100;
  // Has no tags, so it matches neither the empty() nor the notEmpty() form of tag().
  SelectedNode us = Node(4, "US");
  // The position here is the position of the letter in Case::matches: "yynn" means both German
  // nodes and neither of the others.
  const SelectedNode* nodes[] = {&de_soc, &de_plain, &fr_soc, &us};

  struct Case {
    std::string text;
    std::string matches;  // one letter per node: y or n
    std::string string;   // the filter's text form; empty: not checked
  };
  // The text form has no spaces after the commas, although the expressions are written with them.
  const std::string tag_true = "tag(\"" + s + "\",\"soc2\",\"true\")";
  // The text form is not simply the input: "fr" comes back as "FR", and an && of a country and a
  // tag prints the country first in either spelling, while || keeps the written order.
  const Case cases[] = {
      {R"(country("DE"))", "yynn", R"(country("DE"))"},
      {R"(country("DE", "fr"))", "yyyn", R"(country("DE","FR"))"},
      {R"(country("*", "!DE"))", "nnyy", ""},
      {R"(continent("EU"))", "yyyn", ""},
      {R"(continent("!EU"))", "nnny", ""},
      {"country(\"DE\") && tag(\"" + s + "\", \"soc2\", \"true\")", "ynnn", "(country(\"DE\") && " + tag_true + ")"},
      {"tag(\"" + s + "\", \"soc2\", \"true\") && country(\"DE\")", "ynnn", "(country(\"DE\") && " + tag_true + ")"},
      {"tag(\"" + s + "\", \"soc2\", \"true\") || country(\"US\")", "ynyy",
       "(" + tag_true + " || country(\"US\"))"},
      {"country(\"US\") || tag(\"" + s + "\", \"soc2\", \"true\")", "ynyy", "(country(\"US\") || " + tag_true + ")"},
      {"tag(\"" + s + "\", \"soc2\", notEmpty())", "ynyn", ""},
      {"tag(\"" + s + "\", \"soc2\", empty())", "nynn", ""},
      {"exclude(country(\"DE\"))", "nnyy", R"(exclude(country("DE")))"},
      {"all(country(\"DE\"), exclude(tag(\"" + s + "\", \"soc2\", empty())))", "ynnn", ""},
      {"all()", "yyyy", "()"},
      {"none()", "nnnn", ""},
      {"country(\"DE\") || none()", "yynn", ""},
      {R"(select("email", "!=", empty()))", "ynnn", ""},
      {R"(select("email", "==", notEmpty()))", "ynnn", ""},
      {R"(select("free_disk", ">", 1000))", "ynnn", ""},
      {R"(select("free_disk", ">=", 100.0))", "ynyn", ""},
      {R"(select("country", "", "FR"))", "nnyn", ""},
      {"(country(\"DE\") || country(\"FR\")) && exclude(country(\"FR\"))", "yynn", ""},
      // Combinations are not flattened.
      {R"(country("DE") && country("FR") && country("US"))", "nnnn",
       R"(((country("DE") && country("FR")) && country("US")))"},
  };
  for (const Case& c : cases) {
    auto f = FilterFromString(c.text);
    // Stops the test, because the lines below dereference the result.
    ASSERT_TRUE(f) << c.text << ": " << f.error().Text();
    std::string got;
    // Collecting all four answers in one string lets a failure show the whole pattern.
    for (const SelectedNode* n : nodes) got += (*f)->Match(*n) ? 'y' : 'n';
    EXPECT_EQ(got, c.matches) << c.text;
    if (!c.string.empty()) {
      EXPECT_EQ((*f)->String(), c.string) << c.text;
    }
  }
}

TEST(FilterFromString, Errors) {
  const std::string s = ID(9).String();
  // The expected text is taken from the id parser itself, which checks that tag() passes the
  // signer's error on unchanged.
  auto bad_signer = quarn::NodeIDFromString("bogus");
  ASSERT_FALSE(bad_signer);
  struct Case {
    std::string text;
    std::string error;
    // Null means that the error must carry no class at all.
    const errs::Class* cls;
  };
  // Offsets count from 0: in country("DE")) the surplus bracket is character 13, and in all("DE")
  // the argument starts at 4. The last case shows that attribute functions are unknown to the
  // filter environment.
  const Case cases[] = {
      {R"(country("DE") && "x")", "placement: && is supported only between NodeFilter instances", &kErrPlacement},
      {R"("x" && country("DE"))", "placement: && is supported only between NodeFilter instances", &kErrPlacement},
      {R"(country("DE") || 1)", "OR is supported only between NodeFilter instances", nullptr},
      {R"(country("DEU"))", "invalid country code \"DEU\"", nullptr},
      {R"(continent("eu"))", "unknown continent \"eu\"", nullptr},
      {R"(tag("bogus", "a", "b"))", bad_signer.error().Text(), &quarn::kErrNodeID},
      {"tag(\"" + s + "\", \"a\", 1)", "placement: 3rd argument of tag() should be string or []byte", &kErrPlacement},
      {R"(select("email", "=~", "x"))",
       "invalid call to create new attribute filter. Received 3 arguments, second argument was not an expected test",
       nullptr},
      {R"(select("bogus", "==", "x"))",
       "String bogus is neither a node attribute (Unsupported node attribute: bogus) nor a node value (Unsupported "
       "node value: bogus)",
       nullptr},
      {R"(empty())", "placement: expression gives string, not a node filter", &kErrPlacement},
      {R"(country("DE")))", "expression: unexpected \")\" at offset 13", &expr::kError},
      {R"(all("DE"))", "expression: argument 1 of all(): cannot use string as nodeselection.NodeFilter at offset 4",
       &expr::kError},
      {R"(exclude())", "expression: exclude() takes 1 arguments, not 0 at offset 0", &expr::kError},
      {R"(successfulAtLeastPercent(1, 2))",
       "expression: argument 1 of successfulAtLeastPercent(): cannot use int64 as "
       "nodeselection.UploadFailureTracker at offset 25",
       &expr::kError},
      {R"(subnet(24))", "expression: unknown function \"subnet\" at offset 0", &expr::kError},
  };
  for (const Case& c : cases) {
    auto f = FilterFromString(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().Text(), c.error) << c.text;
    if (c.cls != nullptr) {
      EXPECT_TRUE(c.cls->Has(f.error())) << c.text;
    } else {
      EXPECT_EQ(f.error().GetClass(), nullptr) << c.text;
    }
  }
}

TEST(FilterFromString, NodeList) {
  testutil::TempDir dir;
  // The list holds nodes 1 and 3, and the line starting with # is not taken for an id.
  const std::string path = dir.Write("allowed", "# nodes\n" + ID(1).String() + "\n" + ID(3).String() + "\n");
  auto f = FilterFromString("nodelist(`" + path + "`) && country(\"DE\")");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE((*f)->Match(Node(1, "DE")));
  EXPECT_FALSE((*f)->Match(Node(2, "DE")));
  // Node 3 is in the list but not in Germany, so the other half of the && turns it down.
  EXPECT_FALSE((*f)->Match(Node(3, "FR")));
  EXPECT_EQ((*f)->String(), "([" + ID(1).String() + " " + ID(3).String() + "] && country(\"DE\"))");

  // No file of this name was written, so evaluation itself fails, with the system's message.
  auto missing = FilterFromString("nodelist(\"" + dir.Path("none") + "\")");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.Path("none") + ": No such file or directory");
}

TEST(FilterFromString, TrackerFromTheCallersEnvironment) {
  class Tracker final : public UploadFailureTracker {
   public:
    // Gives one value above the threshold of 0.9, one below it, and NaN for any other node.
    double Get(const SelectedNode& node) const override { return node.ID == ID(1) ? 0.99 : node.ID == ID(2) ? 0.5 : NAN; }
  };
  // filterEnvironment returns a const reference to the shared environment, so the tracker is
  // defined in a copy.
  expr::Env env = filterEnvironment();
  env.DefineValue("tracker", expr::Value(std::make_shared<Tracker>()));
  auto v = expr::Eval("successfulAtLeastPercent(tracker, 0.9)", env);
  ASSERT_TRUE(v) << v.error().Text();
  auto f = v->Share<NodeFilter>();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Match(Node(1, "")));
  EXPECT_FALSE(f->Match(Node(2, "")));
  // A plain NaN >= 0.9 is false, so this pins that a node whose tracker value is NaN is still let
  // through.
  EXPECT_TRUE(f->Match(Node(3, "")));  // NaN
}

TEST(AttributeEnvironment, Expressions) {
  const expr::Env& env = attributeEnvironment();
  SelectedNode n = Node(1, "DE");
  n.LastIPPort = "10.1.2.3:7777";
  n.LastNet = "10.1.2.0";
  n.Email = "a@b";

  // Turns every outcome into text, so that a value, an evaluation error and a result of another
  // type can all be checked with one comparison.
  auto attr = [&](std::string_view text) -> std::string {
    auto v = expr::Eval(text, env);
    if (!v) return "error: " + v.error().Text();
    const auto* box = v->Get<NodeAttributeBox>();
    if (box == nullptr) return "not an attribute: " + std::string(v->TypeName());
    return box->Get()(n);
  };
  EXPECT_EQ(attr(R"(node_attribute("email"))"), "a@b");
  EXPECT_EQ(attr("subnet(24)"), "10.1.2.0/24");
  // The missing space after "error:" shows that this text comes from the attribute applied to the
  // node, not from the helper's own "error: " prefix.
  EXPECT_EQ(attr("subnet(33)"), "error:invalid CIDR address: 10.1.2.3/33");
  EXPECT_EQ(attr(R"(if(eq("country", "DE"), "email", "last_net"))"), "a@b");
  EXPECT_EQ(attr(R"(if(eq("country", "FR"), "email", "last_net"))"), "10.1.2.0");
  EXPECT_EQ(attr(R"(node_attribute("bogus"))"), "error: Unsupported node attribute: bogus");
  EXPECT_EQ(attr(R"(eq("bogus", "x"))"), "error: Unsupported node attribute: bogus");
  EXPECT_EQ(attr(R"(if(eq("country", "DE"), "bogus1", "bogus2"))"), "error: Unsupported node attribute: bogus1");
  // The predicate holds for this node and would choose "email", yet the bad name in the other
  // branch still fails the expression.
  EXPECT_EQ(attr(R"(if(eq("country", "DE"), "email", "bogus2"))"), "error: Unsupported node attribute: bogus2");
  EXPECT_EQ(attr(R"(same("last_net"))"), "not an attribute: nodeselection.MergeKey");
}

TEST(AttributeEnvironment, Groups) {
  const expr::Env& env = attributeEnvironment();
  // Copies the group attribute out of its box, so the result does not depend on the expression
  // value, which ends with this call.
  auto group = [&](std::string_view text) -> errs::Result<GroupAttribute> {
    auto v = expr::Eval(text, env);
    if (!v) return errs::Unexpected(v.error());
    const auto* box = v->Get<GroupAttributeBox>();
    if (box == nullptr) return errs::Unexpected(errs::New("not a group"));
    return box->Get();
  };
  auto g = group(R"(group(same("last_net", "email"), subnet(24), "wallet"))");
  ASSERT_TRUE(g) << g.error().Text();
  // The subnet shows as "attribute" because a bare attribute gets that fixed label, and the plain
  // name "wallet" shows as a same() key.
  EXPECT_EQ(g->String(), "group(same(last_net,email),attribute,same(wallet))");

  std::vector<SelectedNode> nodes(4);
  // Ids run from 1 to 4.
  for (uint8_t i = 0; i < 4; i++) nodes[i].ID = ID(i + 1);
  nodes[0].LastIPPort = "10.0.0.1:1";
  nodes[1].LastIPPort = "10.0.0.2:1";  // same /24 as node 0
  nodes[2].LastIPPort = "10.0.1.1:1";
  nodes[3].LastIPPort = "10.0.2.1:1";
  nodes[2].Wallet = "w";
  nodes[3].Wallet = "w";  // same wallet as node 2
  EXPECT_EQ(g->Groups(nodes), (std::vector<int32_t>{1, 1, 3, 3}));

  const std::pair<std::string_view, std::string_view> errors[] = {
      {"group()", "uploadselection: group() requires at least one merge key (like same(\"last_net\"))"},
      {"group(1)",
       "uploadselection: argument of group() must be a merge key (like same(\"last_net\")) or a node attribute, not "
       "int64"},
      {"group(2.5)",
       "uploadselection: argument of group() must be a merge key (like same(\"last_net\")) or a node attribute, not "
       "float64"},
      {R"(group("bogus"))", "Unsupported node attribute: bogus"},
      {"same()", "uploadselection: same() requires at least one node attribute"},
  };
  // The evaluation has to fail as a whole; a group with a bad argument is not built from the
  // remaining keys.
  for (auto [text, want] : errors) {
    auto v = expr::Eval(text, env);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Text(), want);
  }
  // The loop compares only texts, so the error class is checked separately.
  EXPECT_TRUE(kErrUploadSelection.Has(expr::Eval("group(1)", env).error()));
}

}  // namespace
}  // namespace nodeselection
