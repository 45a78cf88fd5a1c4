/*
 * Pins the answers, printed forms and exact error texts of the node filters and their factories.
 * Most tests run a table of cases against a node record in which only the fields under test are
 * set. Small helpers build IDs, tags and country lists, and compare country filters by the full
 * list of codes they permit. The file tests write into a temporary directory of their own, so the
 * tests share no state and can run in any order.
 */
#include "satellite/nodeselection/filter.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>

#include "testutil/tempdir.h"

namespace nodeselection {
namespace {

using location::CountryCode;
using location::ToCountryCode;

// The first byte tells the IDs apart; the other bytes are the same in all of them.
quarn::NodeID ID(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a[0] = b;
  a[9] = 0xa5;
  return quarn::NodeID(a);
}

// Takes the raw number, so codes without a country, such as 0 or 703, can be tried too.
SelectedNode InCountry(uint16_t code) {
  SelectedNode n;
  n.CountryCode = CountryCode(code);
  return n;
}

// The codes 0 to 703 a filter permits.
std::vector<uint16_t> Permitted(const CountryFilter& f) {
  std::vector<uint16_t> out;
  // Asks Match for each code instead of reading the set, so the filter's real answer is tested.
  // The result comes out ascending, which the expected lists must be as well.
  for (uint16_t c = 0; c < 704; c++) {
    if (f.Match(InCountry(c))) out.push_back(c);
  }
  return out;
}

std::vector<uint16_t> Codes(std::initializer_list<std::string_view> texts) {
  std::vector<uint16_t> out;
  for (auto t : texts) out.push_back(ToCountryCode(t).Code());
  // Sorted because the result is compared element by element with the ascending list from
  // Permitted.
  std::sort(out.begin(), out.end());
  return out;
}

// The complement within the same 704 codes; with nothing removed it stands for the full set.
std::vector<uint16_t> AllBut(std::vector<uint16_t> removed) {
  std::vector<uint16_t> out;
  for (uint16_t c = 0; c < 704; c++) {
    if (std::find(removed.begin(), removed.end(), c) == removed.end()) out.push_back(c);
  }
  return out;
}

CountryFilter Country(std::vector<std::string> entries) {
  auto f = NewCountryFilterFromString(entries);
  // The message is evaluated only when the expectation fails, so error() is not called on a good
  // result. After a failure an empty filter is returned and the test goes on.
  EXPECT_TRUE(f) << f.error().Text();
  return f ? *f : CountryFilter(location::Set());
}

TEST(CountryFilter, FromStrings) {
  const auto eu = Codes({"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU", "IE",
                         "IT", "LT", "LV", "LU", "MT", "NL", "PL", "PT", "RO", "SI", "SK", "ES", "SE"});
  auto eea = eu;
  for (auto c : Codes({"IS", "LI", "NO"})) eea.push_back(c);
  std::sort(eea.begin(), eea.end());

  // Each row holds entries and the codes they should permit. Order shows in the pairs: "eu" then
  // "!eea" leaves nothing, since the EEA contains all the EU members, while "eea" then "!eu"
  // leaves just IS, LI and NO.
  const std::pair<std::vector<std::string>, std::vector<uint16_t>> cases[] = {
      {{"DE", "FR"}, Codes({"DE", "FR"})},
      {{"de"}, Codes({"DE"})},
      {{"!DE"}, {}},
      {{"*", "!DE"}, AllBut(Codes({"DE"}))},
      {{"!DE", "*"}, AllBut({})},
      {{"!*"}, AllBut({})},
      {{"!all"}, AllBut({})},
      {{"ANY"}, AllBut({})},
      {{}, {}},
      {{"EU"}, eu},
      {{"Eu"}, eu},
      {{"eu"}, eu},
      {{"eea"}, eea},
      {{"eu", "!eea"}, {}},
      {{"eea", "!eu"}, Codes({"IS", "LI", "NO"})},
      {{"none"}, {0}},
      {{"*", "!none"}, AllBut({0})},
      {{"DE", "DE", "!FR"}, Codes({"DE"})},
  };
  for (const auto& [entries, want] : cases) {
    EXPECT_EQ(Permitted(Country(entries)), want) << fmt::format("{}", fmt::join(entries, ","));
  }
  // Checks the lists typed above: 27 EU members and 3 additions.
  EXPECT_EQ(eea.size(), 30u);
}

TEST(CountryFilter, InvalidEntries) {
  // The expected texts lack the "!" because it is stripped before the lookup, so "!" alone reports
  // an empty code. In the last row the good first entry does not save the list, and the quote
  // inside the bad one is escaped.
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{"DEU"}, "invalid country code \"DEU\""},
      {{"D1"}, "invalid country code \"D1\""},
      {{""}, "invalid country code \"\""},
      {{"!"}, "invalid country code \"\""},
      {{"!D1"}, "invalid country code \"D1\""},
      {{"DE", "x\"y"}, "invalid country code \"x\\\"y\""},
  };
  for (const auto& [entries, want] : cases) {
    auto f = NewCountryFilterFromString(entries);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), want);
  }
}

TEST(CountryFilter, Continents) {
  auto eu = NewContinentFilterFromString("EU");
  ASSERT_TRUE(eu);
  // Here "EU" is a continent code covering 54 countries; in a country list "eu" stands for the 27
  // member states.
  EXPECT_EQ(Permitted(*eu).size(), 54u);
  EXPECT_TRUE(eu->Match(InCountry(ToCountryCode("XK").Code())));

  auto not_an = NewContinentFilterFromString("!AN");
  ASSERT_TRUE(not_an);
  EXPECT_EQ(Permitted(*not_an), AllBut(Codes({"AQ", "BV", "TF", "HM", "GS"})));
  // An exclusion starts from the full set, so numbers without a country pass too. 703 is the last
  // code in that set, and 704 is refused.
  EXPECT_TRUE(not_an->Match(InCountry(0)));
  EXPECT_TRUE(not_an->Match(InCountry(677)));
  EXPECT_TRUE(not_an->Match(InCountry(703)));
  EXPECT_FALSE(not_an->Match(InCountry(704)));

  // The lookup is exact, so lower-case "eu" is unknown here although country lists accept it. A
  // lone "!" leaves an empty name.
  for (std::string_view bad : {"eu", "", "!", "XX", "!eu"}) {
    auto f = NewContinentFilterFromString(bad);
    ASSERT_FALSE(f) << bad;
    std::string_view rest = bad.starts_with('!') ? bad.substr(1) : bad;
    EXPECT_EQ(f.error().Text(), "unknown continent \"" + std::string(rest) + "\"");
  }
}

TEST(CountryFilter, String) {
  EXPECT_EQ(Country({"eu"}).String(),
            R"(country("AT","BE","BG","CY","CZ","DE","DK","EE","ES","FI","FR","GR","HR","HU","IE","IT","LT","LU",)"
            R"("LV","MT","NL","PL","PT","RO","SE","SI","SK"))");
  // Nothing is excluded, so the exclusion list is empty and prints as one pair of quotes.
  EXPECT_EQ(Country({"*"}).String(), R"(country("*",""))");
  EXPECT_EQ(Country({}).String(), R"(country(""))");
  // Code 0 has empty text in the table, so this filter prints like the empty one above although it
  // permits a code.
  EXPECT_EQ(Country({"none"}).String(), R"(country(""))");
  // Entries come out sorted and in upper case, whatever the order and case of the input.
  EXPECT_EQ(Country({"FR", "de"}).String(), R"(country("DE","FR"))");
  EXPECT_EQ(Country({"*", "!FR", "!DE"}).String(), R"(country("*","!DE","!FR"))");
  // Unassigned codes print as empty entries, codes 674 and above not at all.
  EXPECT_EQ(NewCountryFilter(location::NewSet({CountryCode(1), CountryCode(675), ToCountryCode("US")})).String(),
            R"(country("","US"))");
  // Only code 1 shows among the exclusions, as a bare "!"; code 700 is excluded as well but not
  // printed.
  EXPECT_EQ(NewCountryFilter(location::NewFullSet().Without({CountryCode(1), CountryCode(700)})).String(),
            R"(country("*","!"))");
}

// Adding FR to the caller's set after the filter was built must not change the filter, which holds
// its own copy.
TEST(CountryFilter, CopiesItsSet) {
  location::Set s = location::NewSet({ToCountryCode("DE")});
  CountryFilter f = NewCountryFilter(s);
  s.Include(ToCountryCode("FR"));
  EXPECT_FALSE(f.Match(InCountry(ToCountryCode("FR").Code())));
  EXPECT_TRUE(f.Match(InCountry(ToCountryCode("DE").Code())));
}

// A filter with a preset answer and text that counts how often it is asked. The counter is mutable
// because Match is const, and it is a plain int, so it suits one thread only.
struct Fixed final : NodeFilter {
  Fixed(bool a, std::string t) : answer(a), text(std::move(t)) {}
  bool Match(const SelectedNode&) const override {
    calls++;
    return answer;
  }
  std::string String() const override { return text; }
  std::string_view TypeName() const override { return "test.Fixed"; }

  bool answer;
  std::string text;
  mutable int calls = 0;
};

// Returns the concrete type so that tests can read `calls` after the pointer was also stored in a
// list.
std::shared_ptr<Fixed> Const(bool answer, std::string text) { return std::make_shared<Fixed>(answer, std::move(text)); }

TEST(Combinations, MatchAndString) {
  SelectedNode n;
  const NodeFilters none_all;
  EXPECT_TRUE(none_all.Match(n));
  EXPECT_EQ(none_all.String(), "()");
  const OrFilter none_or({});
  EXPECT_FALSE(none_or.Match(n));
  EXPECT_EQ(none_or.String(), "()");

  auto yes = Const(true, "b");
  auto no = Const(false, "a");
  EXPECT_FALSE(NodeFilters({yes, no}).Match(n));
  EXPECT_TRUE(NodeFilters({yes, yes}).Match(n));
  EXPECT_TRUE(OrFilter({no, yes}).Match(n));
  EXPECT_FALSE(OrFilter({no, no}).Match(n));
  EXPECT_EQ(NodeFilters({yes, no}).String(), "(a && b)");  // sorted
  EXPECT_EQ(OrFilter({yes, no}).String(), "(b || a)");     // as written
  EXPECT_EQ(NodeFilters({yes}).String(), "b");
  EXPECT_EQ(OrFilter({yes}).String(), "(b)");
  EXPECT_EQ(ExcludeFilter(yes).String(), "exclude(b)");
  EXPECT_FALSE(ExcludeFilter(yes).Match(n));
  EXPECT_TRUE(ExcludeFilter(no).Match(n));

  // The walks stop at the first deciding member.
  auto later = Const(true, "c");
  NodeFilters({no, later}).Match(n);
  OrFilter({yes, later}).Match(n);
  // Both lists were decided by their first member, so `later` was not asked. The answers
  // themselves are dropped; only the count matters here.
  EXPECT_EQ(later->calls, 0);
  NodeFilters({yes, later}).Match(n);
  OrFilter({no, later}).Match(n);
  // Now the first member decides neither list, and each of the two asks `later` once.
  EXPECT_EQ(later->calls, 2);
}

TEST(Combinations, WithAndAnnotations) {
  const quarn::NodeID a = ID(1), b = ID(2);
  NodeFilters base({Const(true, "t")});
  NodeFilters with = base.WithCountryFilter(location::NewSet({ToCountryCode("DE")})).WithExcludedIDs({a});
  // The chained calls built new lists: the base keeps its one member, and the result has that one
  // plus the country filter and the exclusion.
  EXPECT_EQ(base.filters().size(), 1u);
  ASSERT_EQ(with.filters().size(), 3u);
  SelectedNode n;
  n.ID = b;
  n.CountryCode = ToCountryCode("DE");
  // Node b in DE passes all three members. The next two checks each break one of them: a is
  // excluded by ID, and b in FR fails the country filter.
  EXPECT_TRUE(with.Match(n));
  n.ID = a;
  EXPECT_FALSE(with.Match(n));
  n.ID = b;
  n.CountryCode = ToCountryCode("FR");
  EXPECT_FALSE(with.Match(n));
  // The texts are sorted by byte value: "[" comes before "c", and "c" before "t".
  EXPECT_EQ(with.String(), "([" + a.String() + "] && country(\"DE\") && t)");

  struct Annotated final : NodeFilterWithAnnotation {
    bool Match(const SelectedNode&) const override { return true; }
    std::string String() const override { return "annotated"; }
    std::string_view TypeName() const override { return "test.Annotated"; }
    std::string GetAnnotation(std::string_view) const override { return "ignored"; }
  };
  // Only nested NodeFilters are asked; they answer from their own nested lists.
  NodeFilters inner_empty({Const(true, "x")});
  auto deep = std::make_shared<NodeFilters>(std::vector<NodeFilterPtr>{std::make_shared<Annotated>()});
  NodeFilters outer({std::make_shared<Annotated>(), std::make_shared<NodeFilters>(inner_empty), deep});
  EXPECT_EQ(outer.GetAnnotation("location"), "");
  EXPECT_EQ(NodeFilters().GetAnnotation("x"), "");
}

TEST(NodeLists, ExcludedAndAllowed) {
  const quarn::NodeID a = ID(1), b = ID(2), c = ID(3);
  ExcludedIDs excluded({a, b});
  AllowedNodesFilter allowed({a, b});
  SelectedNode n;
  // Both filters hold the same two IDs, so their answers must be opposite for each node.
  for (auto [id, listed] : {std::pair{a, true}, std::pair{b, true}, std::pair{c, false}}) {
    n.ID = id;
    EXPECT_EQ(excluded.Match(n), !listed);
    EXPECT_EQ(allowed.Match(n), listed);
  }
  EXPECT_EQ(excluded.String(), "[" + a.String() + " " + b.String() + "]");
  EXPECT_EQ(allowed.String(), "[" + a.String() + " " + b.String() + "]");
  EXPECT_EQ(ExcludedIDs({}).String(), "[]");
}

// Gives 64 digits for the 32 bytes, in either case, to show that the parser accepts both.
std::string Hex(const quarn::NodeID& id, bool upper) {
  std::string out;
  for (uint8_t b : id.Array()) out += upper ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
  return out;
}

TEST(NodeLists, AllowedNodesFromFile) {
  testutil::TempDir dir;
  const quarn::NodeID a = ID(1), b = ID(2), c = ID(3);
  // Mixes what the reader has to cope with: a comment, an empty line, a base58 ID, lower-case and
  // upper-case hexadecimal, blanks on both sides, both kinds of line ending and a repeated ID.
  const std::string path = dir.Write("nodes.txt", "# allowed nodes\n\n" + a.String() + "\n" + Hex(b, false) +
                                                     "\n \t" + Hex(c, true) + " \r\n" + a.String() + "\r\n");
  auto f = AllowedNodesFromFile(path);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->ids().size(), 4u);
  EXPECT_EQ(f->ids()[0], a);
  EXPECT_EQ(f->ids()[1], b);
  EXPECT_EQ(f->ids()[2], c);
  EXPECT_EQ(f->ids()[3], a);  // duplicates kept

  // An empty file is a valid list without IDs, not an error.
  auto empty = AllowedNodesFromFile(dir.Write("empty.txt", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ids().empty());

  const std::string short_hex = Hex(a, false).substr(0, 62);
  // The first row has 62 digits, which decode to 31 bytes, one short of an ID. The second shows
  // that a "#" after an ID does not start a comment. The messages quote the line without its
  // newline.
  const std::pair<std::string, std::string> bad[] = {
      {short_hex + "\n", "Line is neither hex nor base58 nodeID: " + short_hex},
      {a.String() + " # comment\n", "Line is neither hex nor base58 nodeID: " + a.String() + " # comment"},
      {"zz\n", "Line is neither hex nor base58 nodeID: zz"},
  };
  for (const auto& [text, want] : bad) {
    auto r = AllowedNodesFromFile(dir.Write("bad.txt", text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(NodeLists, FilesThatAreNotSmallRegularFiles) {
  testutil::TempDir dir;
  auto missing = AllowedNodesFromFile(dir.Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.Path("missing") + ": No such file or directory");

  // A directory can be opened for reading, so it is the check of the file type that refuses it.
  auto directory = AllowedNodesFromFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), "read " + dir.path() + ": not a regular file");

  // A FIFO without a writer would block a plain open; it is refused at once.
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = AllowedNodesFromFile(fifo);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "read " + fifo + ": not a regular file");

  auto dev = AllowedNodesFromFile("/dev/zero");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Text(), "read /dev/zero: not a regular file");

  // Larger than the limit: refused from its size, without reading it.
  const std::string big = dir.Path("big");
  {
    FILE* fp = std::fopen(big.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // Sets the size without writing data. The limit, 64 << 20, is 67108864 bytes, so this file of
    // 67108865 bytes is just one too long.
    ASSERT_EQ(::ftruncate(fileno(fp), static_cast<off_t>(kMaxNodeListFileSize) + 1), 0);
    std::fclose(fp);
  }
  auto large = AllowedNodesFromFile(big);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Text(),
            fmt::format("read {}: file of {} bytes is larger than {} bytes", big, kMaxNodeListFileSize + 1,
                        kMaxNodeListFileSize));
}

TEST(NodeLists, ParseHexOrBase58ID) {
  const quarn::NodeID a = ID(1);
  EXPECT_EQ(*parseHexOrBase58ID(a.String()), a);
  EXPECT_EQ(*parseHexOrBase58ID(Hex(a, true)), a);
  EXPECT_EQ(*parseHexOrBase58ID(Hex(a, false)), a);
  // Four ways to miss: no text, 66 digits for 33 bytes, an odd 63 digits, and the right length of
  // 64 with a "g" that is no hexadecimal digit.
  for (std::string bad : {std::string(), Hex(a, false) + "00", Hex(a, false).substr(1), std::string("g") + Hex(a, false).substr(1)}) {
    auto r = parseHexOrBase58ID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "Line is neither hex nor base58 nodeID: " + bad);
  }
}

NodeTag Tag(const quarn::NodeID& signer, std::string name, std::string_view value) {
  NodeTag t;
  t.Signer = signer;
  t.Name = std::move(name);
  t.Value.assign(value.begin(), value.end());
  return t;
}

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TagFilter, MatchAndString) {
  const quarn::NodeID signer = ID(1), other = ID(2);
  SelectedNode n;
  // Three tags share a name, and the one that fits the first case below comes last of them. Match
  // must therefore pass over a tag with the wrong signer and one with the wrong value before it
  // finds it.
  n.Tags = NodeTags{Tag(other, "soc2", "true"), Tag(signer, "soc2", "false"), Tag(signer, "soc2", "true"),
                    Tag(signer, "empty", "")};
  SelectedNode untagged;

  struct Case {
    TagFilter filter;
    bool tagged, untagged;
  };
  // The third row fails because signer `other` and value "false" occur only in separate tags. The
  // last row shows that a missing tag does not count as an empty one. An untagged node fails every
  // row.
  const Case cases[] = {
      {NewTagFilter(signer, "soc2", B("true"), BytesEqual), true, false},
      {NewTagFilter(signer, "soc2", B("maybe"), BytesEqual), false, false},
      {NewTagFilter(other, "soc2", B("false"), BytesEqual), false, false},
      {NewTagFilter(signer, "soc2", B(""), BytesDiffer), true, false},  // notEmpty()
      {NewTagFilter(signer, "empty", B(""), BytesEqual), true, false},  // empty()
      {NewTagFilter(signer, "empty", B(""), BytesDiffer), false, false},
      {NewTagFilter(signer, "none", B(""), BytesEqual), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.filter.Match(n), c.tagged) << c.filter.String();
    EXPECT_EQ(c.filter.Match(untagged), c.untagged) << c.filter.String();
  }
  EXPECT_EQ(cases[0].filter.String(), "tag(\"" + signer.String() + "\",\"soc2\",\"true\")");
  // The text does not tell which comparison is used: this filter has BytesDiffer and prints like
  // one with BytesEqual.
  EXPECT_EQ(cases[3].filter.String(), "tag(\"" + signer.String() + "\",\"soc2\",\"\")");
}

TEST(AttributeFilter, Constructors) {
  SelectedNode n;
  n.FreeDisk = 1000;
  n.Email = "op@example.com";
  n.CountryCode = ToCountryCode("DE");

  struct Case {
    std::string name, test;
    expr::Value value;
    bool want;
  };
  // Free disk space reaches the comparison as a float, so 1000 is compared with integer and
  // fractional constants alike. The node's wallet is left unset: its empty text equals the
  // marker's empty text, and turning that answer round gives false.
  const Case cases[] = {
      {"free_disk", ">", expr::Value(999), true},
      {"free_disk", ">", expr::Value(1000), false},
      {"free_disk", ">=", expr::Value(1000.0), true},
      {"free_disk", "<", expr::Value(1000.5), true},
      {"free_disk", "<=", expr::Value(999.9), false},
      {"free_disk", "", expr::Value(1000), true},
      {"free_disk", "=", expr::Value(1000), true},
      {"free_disk", "<>", expr::Value(1000), false},
      {"free_disk", ">", expr::Value("999"), false},  // a text against a number is never true
      {"free_disk", "<", expr::Value("999"), false},
      {"email", "==", expr::Value("op@example.com"), true},
      {"email", "!=", expr::Value(""), true},
      {"email", "==", expr::Value(std::make_shared<stringNotMatch>("")), true},
      {"email", "!=", expr::Value(std::make_shared<stringNotMatch>("")), false},
      {"country", "==", expr::Value("DE"), true},
      {"country", "<", expr::Value("FR"), true},
      {"wallet", "==", expr::Value(std::make_shared<stringNotMatch>("")), false},
  };
  for (const Case& c : cases) {
    auto f = NewAttributeFilter(c.name, c.test, c.value);
    ASSERT_TRUE(f) << c.name << c.test << ": " << f.error().Text();
    EXPECT_EQ(f->Match(n), c.want) << c.name << " " << c.test << " " << f->String();
  }

  auto bad_test = NewAttributeFilter("free_disk", "=~", expr::Value(1));
  ASSERT_FALSE(bad_test);
  EXPECT_EQ(bad_test.error().Text(),
            "invalid call to create new attribute filter. Received 3 arguments, second argument was not an expected "
            "test");
  // The test is checked before the name.
  EXPECT_EQ(NewAttributeFilter("bogus", "=~", expr::Value(1)).error().Text(), bad_test.error().Text());

  // An unknown name goes through both lookups, so the message carries the error of each.
  auto bad_name = NewAttributeFilter("bogus", ">", expr::Value(1));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().Text(),
            "String bogus is neither a node attribute (Unsupported node attribute: bogus) nor a node value "
            "(Unsupported node value: bogus)");
}

TEST(Compare, BuiltInOperators) {
  // A float and an integer can be compared with each other directly.
  EXPECT_TRUE(compare(expr::Value(2.0), expr::Op::Gt, expr::Value(1)));
  EXPECT_TRUE(compare(expr::Value("a"), expr::Op::Ne, expr::Value("b")));
  EXPECT_FALSE(compare(expr::Value("a"), expr::Op::Lt, expr::Value(1)));  // error counts as no
  EXPECT_FALSE(compare(expr::Value(1), expr::Op::And, expr::Value(1)));   // error counts as no
  // Logical operators work too, as long as the result is a boolean; with the integers above, the
  // same operator gives an error and so false.
  EXPECT_TRUE(compare(expr::Value(true), expr::Op::And, expr::Value(true)));
}

class FixedTracker final : public UploadFailureTracker {
 public:
  explicit FixedTracker(double v) : v_(v) {}
  double Get(const SelectedNode&) const override { return v_; }

 private:
  double v_;
};

TEST(SuccessfulAtLeastPercent, Thresholds) {
  SelectedNode n;
  // NaN passes although it is not at least 0.9 by any comparison.
  EXPECT_TRUE(SuccessfulAtLeastPercent(std::make_shared<FixedTracker>(std::nan("")), 0.9)->Match(n));
  // The bound is inclusive, and both sides come from the same literal, so the equality is exact.
  // The 0.89 below falls short and is refused.
  EXPECT_TRUE(SuccessfulAtLeastPercent(std::make_shared<FixedTracker>(0.9), 0.9)->Match(n));
  EXPECT_TRUE(SuccessfulAtLeastPercent(std::make_shared<FixedTracker>(1.0), 0.9)->Match(n));
  EXPECT_FALSE(SuccessfulAtLeastPercent(std::make_shared<FixedTracker>(0.89), 0.9)->Match(n));
}

}  // namespace
}  // namespace nodeselection
