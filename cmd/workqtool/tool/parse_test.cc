/*
 * Checks the input parsers and CSVReader with tables of texts and the values or error messages
 * expected. Many messages are matched by their start, since the rest comes from the parser
 * underneath. ReadAll drives CSVReader for the CSV cases, while ParseImportRecord is given its
 * fields directly, so its cases do not depend on the reader.
 */
#include "cmd/workqtool/tool/parse.h"

#include <gtest/gtest.h>

#include "cmd/workqtool/tool/csv.h"

namespace tool {
namespace {

TEST(Placement, Table) {
  struct Case {
    const char* text;
    int want;  // -1: refused
  };
  // -32768 gives 32768 by wrapping, while the text 32768 does not fit in 16 signed bits and is
  // refused. The base is fixed at 10, so the prefix in 0x10 and the underscore in 1_0 are errors.
  for (const Case& c : std::vector<Case>{{"0", 0}, {"3", 3}, {"+7", 7}, {"32767", 32767}, {"-1", 65535},
                                         {"-32768", 32768}, {"32768", -1}, {"40000", -1}, {"0x10", -1}, {"", -1},
                                         {" 1", -1}, {"1_0", -1}}) {
    auto p = ParsePlacement(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(p) << c.text;
      EXPECT_TRUE(p.error().Text().starts_with(std::string("invalid placement \"") + c.text + "\": strconv.ParseInt: "))
          << p.error().Text();
    } else {
      ASSERT_TRUE(p) << c.text << ": " << p.error().Text();
      EXPECT_EQ(*p, c.want) << c.text;
    }
  }
  EXPECT_EQ(ParsePlacement("32768").error().Text(),
            "invalid placement \"32768\": strconv.ParseInt: parsing \"32768\": value out of range");
}

TEST(Cutoff, Table) {
  // A fixed now keeps the relative cases repeatable: -24h gives noon of the day before.
  const timeutil::Time now = timeutil::Time::Unix(1714564800, 0);  // 2024-05-01T12:00:00Z
  struct Case {
    const char* text;
    const char* want;  // RFC 3339 (nano) of the cut-off, or the error text
    bool ok;
  };
  // An offset is hhmm without a colon, so +0200 is accepted and +02:00 refused. -1h30m and -1.5h
  // both go back 90 minutes, and -0 leaves now unchanged. 2023-02-29 fails because that year has
  // no leap day, and 0001-01-01 because it is the zero time.
  const std::vector<Case> cases = {
      {"2024-05-01", "2024-05-01T00:00:00Z", true},
      {"2024-05-01T10:00:00+0200", "2024-05-01T08:00:00Z", true},
      {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00Z", true},
      {"2024-05-01T10:00:00.25Z", "2024-05-01T10:00:00.25Z", true},
      {"2024-05-01T10:00:00,5-0130", "2024-05-01T11:30:00.5Z", true},
      {"2024-02-29", "2024-02-29T00:00:00Z", true},
      {"-24h", "2024-04-30T12:00:00Z", true},
      {"-1h30m", "2024-05-01T10:30:00Z", true},
      {"-1.5h", "2024-05-01T10:30:00Z", true},
      {"-0", "2024-05-01T12:00:00Z", true},
      {"2024-05-01T10:00:00+02:00", "could not parse timestamp \"2024-05-01T10:00:00+02:00\"", false},
      {"0001-01-01", "could not parse timestamp \"0001-01-01\"", false},
      {"", "could not parse timestamp \"\"", false},
      {"2023-02-29", "could not parse timestamp \"2023-02-29\"", false},
      {"2024-05-01T10:00:00", "could not parse timestamp \"2024-05-01T10:00:00\"", false},
      {"-1x", "invalid relative duration \"-1x\": ", false},
  };
  for (const auto& c : cases) {
    auto t = ParseCutoff(c.text, now);
    if (c.ok) {
      ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
      EXPECT_EQ(t->FormatRFC3339Nano(), c.want) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_TRUE(t.error().Text().starts_with(c.want)) << c.text << ": " << t.error().Text();
    }
  }
}

TEST(HealthThreshold, Table) {
  EXPECT_EQ(ParseHealthThreshold("0.5").value(), 0.5);
  EXPECT_EQ(ParseHealthThreshold("1e-3").value(), 0.001);
  EXPECT_TRUE(std::isinf(ParseHealthThreshold("inf").value()));
  EXPECT_TRUE(std::isnan(ParseHealthThreshold("nan").value()));
  EXPECT_EQ(ParseHealthThreshold("x").error().Text(),
            "could not parse health threshold \"x\": strconv.ParseFloat: parsing \"x\": invalid syntax");
}

// Collects records up to the end or the first error, so records read before an error are still
// returned. *err is written on failure only, so the caller passes it in empty.
std::vector<std::vector<std::string>> ReadAll(const std::string& data, std::string* err) {
  CSVReader r(data);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> rec;
  for (;;) {
    errs::Error e = r.Read(rec);
    // The end of input also arrives as an error, so it has to be told apart before the general
    // test.
    if (errs::Is(e, errs::Eof())) break;
    if (e) {
      *err = e.Text();
      break;
    }
    out.push_back(rec);
  }
  return out;
}

TEST(CSV, Rules) {
  using Recs = std::vector<std::vector<std::string>>;
  struct Case {
    std::string data;
    Recs want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, ""},
      {"a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
      {"\n\na,b\n\r\n\nc,d\n", {{"a", "b"}, {"c", "d"}}, ""},
      {"\"x,\"\"y\"\"\nz\",b\n", {{"x,\"y\"\nz", "b"}}, ""},
      {" a, b\n", {{" a", " b"}}, ""},
      {"a,,\n", {{"a", "", ""}}, ""},
      {"a,b\nc\n", {{"a", "b"}}, "record on line 2: wrong number of fields"},
      {"a,b\"c\n", {}, "parse error on line 1, column 4: bare \" in non-quoted field"},
      {"\"a\"b,c\n", {}, "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"\"abc\n", {}, "parse error on line 1, column 1: extraneous or missing \" in quoted-field"},
      {"", {}, ""},
      // A final carriage return is the line end it stands for; elsewhere a lone one is text,
      // except after a closing quote.
      {"a,b\r", {{"a", "b"}}, ""},
      {"a,b\nc,d\r", {{"a", "b"}, {"c", "d"}}, ""},
      {"a,b\n\r", {{"a", "b"}}, ""},
      {"a,\"b\"\r", {{"a", "b"}}, ""},
      {"a,b\r\r\n", {{"a", "b\r"}}, ""},
      {"a\rb,c\n", {{"a\rb", "c"}}, ""},
      {"\ra,b\n", {{"\ra", "b"}}, ""},
      {"\"a\r\nb\",c\n", {{"a\nb", "c"}}, ""},
      {"\"a\rb\",c\n", {{"a\rb", "c"}}, ""},
      {"\"a\"\rb,c\n", {}, "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"x,y\n\"a\"\r,c\n", {{"x", "y"}}, "parse error on line 2, column 4: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    std::string err;
    Recs got = ReadAll(c.data, &err);
    EXPECT_EQ(got, c.want) << c.data;
    EXPECT_EQ(err, c.err) << c.data;
  }
  // Records longer than the read buffer.
  std::string big(10000, 'q');
  std::string err;
  Recs got = ReadAll(big + "," + big + "\n", &err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][1], big);
}

TEST(ImportRecord, Fields) {
  const std::string s = "11111111-2222-3333-4444-555555555555";
  // The stream ID is accepted without dashes and printed with them. The position is the largest
  // 64-bit value, and the .750 is dropped because the time is kept in whole seconds.
  auto job = ParseImportRecord({"-1", "11111111222233334444555555555555", "18446744073709551615", "0.5",
                                "2024-05-01T12:00:00.750Z"});
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->Placement, 65535);
  EXPECT_EQ(job->ID.StreamID.String(), s);
  EXPECT_EQ(job->ID.Position, UINT64_MAX);
  EXPECT_EQ(job->Health, 0.5);
  EXPECT_EQ(job->LastAttemptedAt, 1714564800u);
  EXPECT_EQ(job->InsertedAt, 0u);
  // One second before 1970 is -1, which is stored as 0 instead of wrapping.
  EXPECT_EQ(ParseImportRecord({"1", s, "2", "0.1", "1969-12-31T23:59:59Z"})->LastAttemptedAt, 0u);
  EXPECT_EQ(ParseImportRecord({"1", s, "2", "0.1"})->LastAttemptedAt, 0u);

  struct Case {
    std::vector<std::string> fields;
    std::string prefix;
  };
  // A minus is accepted in a placement but not in a position, which is unsigned. An empty fifth
  // field still counts as a field and is parsed, so it fails, while leaving the column out does
  // not.
  const std::vector<Case> bad = {
      {{"1", "2", "3"}, "invalid CSV record: [\"1\" \"2\" \"3\"]"},
      {{"40000", s, "1", "1"}, "invalid placement \"40000\": "},
      {{"placement", s, "1", "1"}, "invalid placement \"placement\": "},
      {{"1", "xyz", "1", "1"}, "could not parse stream ID \"xyz\": "},
      {{"1", s, "-1", "1"}, "invalid position \"-1\": "},
      {{"1", s, "1", "h"}, "invalid segment health \"h\": "},
      {{"1", s, "1", "1", "2024-05-01"}, "invalid last attempted at \"2024-05-01\": "},
      {{"1", s, "1", "1", ""}, "invalid last attempted at \"\": "},
  };
  for (const auto& c : bad) {
    auto r = ParseImportRecord(c.fields);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_TRUE(r.error().Text().starts_with(c.prefix)) << r.error().Text();
  }
}

}  // namespace
}  // namespace tool
