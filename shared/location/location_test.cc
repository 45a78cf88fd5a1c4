/*
 * Pins down the numeric codes, the set arithmetic and the exact contents and order of the built-in
 * tables. Expected values are written out literally instead of being derived from the code under
 * test, so a changed list or packing formula shows up as a failure. The table tests read the
 * shared read-only data, so they do not depend on the order in which they run.
 */
#include "shared/location/location.h"

#include <gtest/gtest.h>

#include <set>

namespace location {
namespace {

CountryCode C(std::string_view text) { return ToCountryCode(text); }

TEST(CountryCode, ToCountryCode) {
  // The characters @, [ and ` sit directly beside the letter ranges in ASCII and catch a bound
  // that is off by one. The last case passes its length explicitly, so the zero byte counts as a
  // second character instead of ending the text.
  const std::pair<std::string_view, uint16_t> cases[] = {
      {"AA", 1},   {"AB", 2},   {"DE", 83}, {"de", 83},     {"De", 83}, {"dE", 83}, {"ZZ", 676}, {"zz", 676},
      {"ZW", 673}, {"A", 0},    {"ABC", 0}, {"A1", 0},      {"1A", 0},  {"", 0},    {"@A", 0},   {"[Z", 0},
      {"a`", 0},   {"\xc4\xb1", 0},  // dotless i: upper case is the single letter I
      {"\xc5\xbf", 0},                // long s: upper case is S
      {"\xff\xfe", 0},                // not UTF-8
      {std::string_view("D\0", 2), 0},
  };
  for (auto [text, want] : cases) EXPECT_EQ(ToCountryCode(text).Code(), want) << text;
}

TEST(CountryCode, StringEqualAndRoundTrip) {
  EXPECT_EQ(CountryCode(0).String(), "");
  EXPECT_EQ(CountryCode(1).String(), "AA");  // unassigned, still its letters
  EXPECT_EQ(CountryCode(83).String(), "DE");
  EXPECT_EQ(CountryCode(676).String(), "ZZ");
  EXPECT_EQ(CountryCode(677).String(), "");
  EXPECT_EQ(CountryCode(0xffff).String(), "");
  // Covers each valid code, so packing and unpacking are shown to be exact inverses and no two
  // codes share a text.
  for (uint16_t c = 1; c <= 676; c++) {
    EXPECT_EQ(ToCountryCode(CountryCode(c).String()).Code(), c);
  }
  EXPECT_TRUE(C("DE").Equal(C("de")));
  EXPECT_FALSE(C("DE").Equal(C("FR")));
}

TEST(CountryCode, ValueAndScan) {
  EXPECT_EQ(std::get<std::string>(*CountryCode(0).Value()), "");
  EXPECT_EQ(std::get<std::string>(*C("DE").Value()), "DE");

  CountryCode c = C("DE");
  EXPECT_FALSE(c.Scan(sqlvalue::Value()));
  EXPECT_EQ(c.Code(), 0);

  c = C("DE");
  // XX is in no continent list, yet it scans: only the shape of the text is checked, not whether
  // the code is assigned.
  EXPECT_FALSE(c.Scan(sqlvalue::Value(std::string("xx"))));
  EXPECT_EQ(c, C("XX"));

  c = C("DE");
  // A malformed text clears the old DE without an error, unlike the wrong kinds of value below,
  // which keep the old code.
  EXPECT_FALSE(c.Scan(sqlvalue::Value(std::string("X"))));
  EXPECT_EQ(c.Code(), 0);

  const std::pair<sqlvalue::Value, std::string_view> bad[] = {
      {sqlvalue::Value(std::vector<uint8_t>{'D', 'E'}), "unable to scan []uint8 into CountryCode"},
      {sqlvalue::Value(int64_t{83}), "unable to scan int64 into CountryCode"},
      {sqlvalue::Value(sqlvalue::NullString{"DE", true}), "unable to scan spanner.NullString into CountryCode"},
  };
  for (const auto& [value, text] : bad) {
    // Set again for each case, so that a failed Scan which cleared or changed the code would be
    // noticed.
    c = C("FR");
    errs::Error err = c.Scan(value);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), text);
    EXPECT_EQ(c, C("FR"));
  }
}

TEST(Set, Operations) {
  // 703 is the last bit, bit 31 of word 21. 704 and 0xffff lie beyond it and are dropped, which
  // leaves 3 of the 5 codes.
  Set s = NewSet({C("DE"), C("FR"), CountryCode(703), CountryCode(704), CountryCode(0xffff)});
  EXPECT_EQ(s.Count(), 3);
  EXPECT_TRUE(s.Contains(C("DE")));
  EXPECT_TRUE(s.Contains(CountryCode(703)));
  EXPECT_FALSE(s.Contains(CountryCode(704)));
  EXPECT_FALSE(s.Contains(C("NO")));

  // Comparing whole sets also catches a stray bit set in some other word, which a check of one
  // code would miss.
  Set before = s;
  s.Include(CountryCode(704));
  EXPECT_EQ(s, before);
  s.Remove(CountryCode(704));
  EXPECT_EQ(s, before);

  Set with = s.With({C("NO")});
  EXPECT_EQ(s, before);
  EXPECT_TRUE(with.Contains(C("NO")));
  EXPECT_EQ(with.Count(), 4);

  // Removing a code that is absent changes nothing.
  EXPECT_EQ(s.Without({C("NO")}), s);
  Set without = s.Without({C("DE"), CountryCode(703)});
  EXPECT_EQ(s, before);
  EXPECT_EQ(without, NewSet({C("FR")}));

  // Codes are applied in order.
  EXPECT_EQ(Set().With({C("DE")}).Without({C("DE")}).Count(), 0);

  Set full = NewFullSet();
  EXPECT_EQ(full.Count(), 704);
  EXPECT_TRUE(full.Contains(CountryCode(0)));
  EXPECT_TRUE(full.Contains(CountryCode(703)));
  EXPECT_FALSE(full.Contains(CountryCode(704)));
  EXPECT_EQ(Set().Count(), 0);

  // Bit c mod 32 of word c div 32.
  Set one = NewSet({CountryCode(83)});
  // 83 = 2 * 32 + 19.
  EXPECT_EQ(one.Words()[2], uint32_t{1} << 19);
}

TEST(Continents, Table) {
  Init();
  const auto& table = ContinentCountries();
  const std::pair<std::string_view, size_t> counts[] = {{"SA", 14}, {"AS", 51}, {"EU", 54}, {"AF", 58},
                                                       {"OC", 28}, {"NA", 42}, {"AN", 5}};
  ASSERT_EQ(table.size(), 7u);
  // Gathers the codes of all continents. Its size equals the sum of the list lengths only if no
  // country occurs twice, within one list or across two.
  std::set<uint16_t> all;
  size_t total = 0;
  for (auto [name, count] : counts) {
    // The map's transparent comparator lets a string_view be looked up without making a string.
    auto it = table.find(name);
    ASSERT_NE(it, table.end()) << name;
    EXPECT_EQ(it->second.size(), count) << name;
    for (CountryCode c : it->second) all.insert(c.Code());
    total += it->second.size();
  }
  EXPECT_EQ(total, 252u);
  EXPECT_EQ(all.size(), 252u);  // disjoint

  // Spot checks of stored order: first and last entries and a few in between.
  auto list = [&](std::string_view name) {
    // Joins a list with single spaces, the same form the source lists use, so order and content
    // are compared in one step.
    std::string out;
    for (CountryCode c : table.find(name)->second) {
      if (!out.empty()) out += ' ';
      out += c.String();
    }
    return out;
  };
  EXPECT_EQ(list("SA"), "AR BO BR CL CO EC FK GF GY PY PE SR UY VE");
  EXPECT_EQ(list("AN"), "AQ BV TF HM GS");
  EXPECT_EQ(table.at("EU").front(), C("AX"));
  EXPECT_EQ(table.at("EU")[16], C("DE"));
  EXPECT_EQ(table.at("EU")[26], C("XK"));
  EXPECT_EQ(table.at("EU")[43], C("CS"));
  EXPECT_EQ(table.at("EU").back(), C("VA"));
  EXPECT_EQ(table.at("AS").front(), C("AF"));
  EXPECT_EQ(table.at("AS").back(), C("YE"));
  EXPECT_EQ(table.at("AF").front(), C("DZ"));
  EXPECT_EQ(table.at("AF").back(), C("ZW"));
  EXPECT_EQ(table.at("OC").back(), C("WF"));
  EXPECT_EQ(table.at("NA")[27], C("AN"));  // the country AN, not the continent
  EXPECT_EQ(table.at("NA").back(), C("US"));
  // Continent keys are matched exactly, with no change of case as in ToCountryCode.
  EXPECT_FALSE(table.contains("eu"));
}

TEST(Continents, AssignedCodes) {
  auto assigned = AssignedCodes();
  ASSERT_EQ(assigned.size(), 674u);
  int n = 0;
  for (size_t c = 0; c < assigned.size(); c++) {
    if (assigned[c].empty()) continue;
    n++;
    // Each filled slot must hold the letters of its own index, which catches an entry stored under
    // the wrong code.
    EXPECT_EQ(assigned[c], CountryCode(static_cast<uint16_t>(c)).String());
  }
  EXPECT_EQ(n, 252);
  EXPECT_EQ(assigned[0], "");
  EXPECT_EQ(assigned[1], "");  // AA
  EXPECT_EQ(assigned[83], "DE");
  EXPECT_EQ(assigned[673], "ZW");
  EXPECT_EQ(assigned[C("XK").Code()], "XK");
  // UK parses to a valid code but is in no list; the United Kingdom is stored as GB.
  EXPECT_EQ(assigned[C("UK").Code()], "");
}

TEST(Members, EUAndEEA) {
  std::string eu;
  for (CountryCode c : EUMembers()) {
    if (!eu.empty()) eu += ' ';
    eu += c.String();
  }
  EXPECT_EQ(eu, "AT BE BG HR CY CZ DK EE FI FR DE GR HU IE IT LT LV LU MT NL PL PT RO SI SK ES SE");
  ASSERT_EQ(EEAAdditions().size(), 3u);
  EXPECT_EQ(EEAAdditions()[0], C("IS"));
  EXPECT_EQ(EEAAdditions()[1], C("LI"));
  EXPECT_EQ(EEAAdditions()[2], C("NO"));

  EXPECT_EQ(EUSet().Count(), 27);
  // 27 + 3 = 30 holds only if the additions do not overlap the EU list.
  EXPECT_EQ(EEASet().Count(), 30);
  EXPECT_TRUE(EUSet().Contains(C("DE")));
  EXPECT_FALSE(EUSet().Contains(C("NO")));
  EXPECT_TRUE(EEASet().Contains(C("NO")));
  EXPECT_FALSE(EEASet().Contains(C("CH")));
}

}  // namespace
}  // namespace location
