/*
 * Checks the start-up lists themselves and the state that running them leaves in the packages. The
 * tests call the real package code inside one process, so the metrics registry, the SQL driver
 * table and the environment switches are shared by them. The main test sets the environment, runs
 * workq's list, and then reads the results back through each package's own accessors. The others
 * feed text straight to the switch parsers, try the shared decoder with frames of two window
 * sizes, and match sample strings against the compiled expressions.
 */
#include "cmd/startup/startup.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <limits>
#include <set>
#include <string>

#include "fetchlane/fetchlane.h"
#include "fetchlane/private/metaclient/metaclient.h"
#include "fetchlane/private/piecestore/piecestore.h"
#include "fetchlane/private/storage/streams/streams.h"
#include "platform/metrics/metrics.h"
#include "platform/sqldriver/sqldriver.h"
#include "private/currency/currency.h"
#include "satellite/compensation/compensation.h"
#include "satellite/metainfo/metainfo.h"
#include "shared/dbutil/pgutil/pgutil.h"

namespace startup {
namespace {

TEST(Startup, EachListNamesAPackageOnce) {
  std::set<std::string_view> workq;
  for (const Step& s : Workq()) {
    // insert reports false in second when the package is already in the set, which is how a
    // duplicate shows up.
    EXPECT_TRUE(workq.insert(s.package).second) << s.package;
    // A step with neither start-up function and no scopes would do nothing when run, so it counts
    // as a mistake in the list.
    EXPECT_TRUE(s.init != nullptr || s.checked_init != nullptr || s.scopes != kNone) << s.package;
  }
  for (const Step& s : Workqtool()) {
    // The set filled from workq's list is the reference here: a package added to workqtool has to
    // be in workq's list as well.
    EXPECT_TRUE(workq.contains(s.package)) << s.package << " is not in workq's list";
    // workqtool reads none of the environment switches.
    EXPECT_NE(s.package, "fetchlane/private/piecestore");
    EXPECT_NE(s.package, "fetchlane/private/storage/streams");
  }
  // The size is pinned, so adding or removing a workqtool step means changing this number too.
  EXPECT_EQ(Workqtool().size(), 9u);
}

// The programs' start-up: the switches are read once, at start, and the registry holds the
// listed scopes and metrics at their empty state.
TEST(Startup, WorkqRegistrationsAndSwitches) {
  // The switches have to be in the environment before Run, because the packages read them during
  // start-up and keep the result.
  ASSERT_EQ(setenv("QUARN_NOISE_DISABLED_EXPERIMENTAL", "true", 1), 0);
  ASSERT_EQ(setenv("QUARN_EXP_FETCHLANE_DOWNLOAD_PREFETCH_FORCE_READS", "True", 1), 0);
  ASSERT_EQ(setenv("QUARN_EXP_FETCHLANE_DOWNLOAD_PREFETCH_BYTES_REMAINING", "0x10", 1), 0);
  // An errs::Error is true when it holds a failure. The test stops here on one, since everything
  // below reads state that the steps create.
  ASSERT_FALSE(startup::Run(Workq()));
  // Changing the environment afterwards changes nothing.
  ASSERT_EQ(setenv("QUARN_NOISE_DISABLED_EXPERIMENTAL", "false", 1), 0);
  // Noise stays off because "true" was read at start. Had the variable been read again, its new
  // text "false" would have turned noise back on.
  EXPECT_FALSE(piecestore::NoiseEnabled());
  EXPECT_EQ(fetchlane::PackageNumber(), 0);
  EXPECT_TRUE(streams::PrefetchForceReads());
  // The 0x prefix makes the text hexadecimal, so "0x10" is 16 and not 10.
  EXPECT_EQ(streams::PrefetchBytesRemaining(), 16);
  EXPECT_NE(sqldriver::Lookup("tidb"), nullptr);
  EXPECT_NE(sqldriver::Lookup("cockroach"), nullptr);

  for (const Step& s : Workq()) {
    // Scopes are bit flags: kMetricsAndEvents is 3 and 3 & 1 is nonzero, so such a step is
    // checked, while kEvents gives 2 & 1 = 0 and is passed over.
    if (s.scopes & kMetrics) {
      EXPECT_TRUE(metrics::Default().HasScope(s.package)) << s.package;
    }
  }
  // These are spelled out because the loop above passes over a step without the kMetrics bit, even
  // when its Init makes the scope itself.
  for (const char* scope : {"satellite/console", "satellite/accounting", "satellite/nodeaudit", "fetchlane/eestream",
                            "shared/tagsql", "satellite/repair/checker", "fetchlane/private/metaclient"}) {
    EXPECT_TRUE(metrics::Default().HasScope(scope)) << scope;
  }

  std::map<std::string, std::set<std::string>> walked;  // "scope measurement" -> fields
  // The walk hands over one field of a series at a time, and the scope arrives as one of the key's
  // tags. A series without that tag is filed under an empty scope.
  metrics::Default().Stats([&](const metrics::SeriesKey& key, std::string_view field, double value) {
    std::string scope;
    for (const auto& [k, v] : key.tags) {
      if (k == "scope") scope = v;
    }
    // Only fields that read zero are kept, so finding a series in the map shows both that it was
    // registered and that it has a field at its empty state.
    if (value == 0) walked[scope + " " + key.measurement].insert(std::string(field));
  });
  const char* expected[] = {
      "shared/tagsql sql_conn_waiting",
      "shared/tagsql sql_conn_open",
      "shared/tagsql prepared_stmt_prepare_error",
      "satellite/repair/checker checker_segment_total_count",
      "satellite/repair/checker checker_segment_clumped_count",
      "satellite/repair/checker checker_segment_exiting_count",
      "satellite/repair/checker checker_segment_age",
      "satellite/repair/checker checker_segment_freshness",
      "satellite/repair/checker checker_segment_time_until_irreparable",
      "satellite/repair/checker checker_segment_health",
      "satellite/repair/checker checker_injured_segment_health",
      "satellite/repair/checker checker_all_segment_pieces_lost_per_week",
      "satellite/repair/checker checker_fresh_segment_pieces_lost_per_week",
      "satellite/repair/checker checker_week_old_segment_pieces_lost_per_week",
      "satellite/repair/checker checker_month_old_segment_pieces_lost_per_week",
      "satellite/repair/checker checker_quarter_old_segment_pieces_lost_per_week",
      "satellite/repair/checker checker_year_old_segment_pieces_lost_per_week",
      "satellite/repair/checker checker_segments_below_min_req",
      "fetchlane/private/storage/streams/segmentupload segment-upload",
  };
  // EXPECT rather than ASSERT, so one run reports every series that is absent.
  for (const char* series : expected) EXPECT_TRUE(walked.contains(series)) << series << " is not in the metrics walk";

  EXPECT_NE(metaclient::Decoder(), nullptr);
  EXPECT_EQ(currency::MaxInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(compensation::Decimals().size(), 13u);
  // The entry is 0.000001875. Multiplying by a thousand million must give exactly 1875, which a
  // value rounded in binary could miss.
  EXPECT_EQ(compensation::Decimals()[7] * 1'000'000'000, compensation::Decimal(1875));  // exact
  EXPECT_EQ(compensation::PayoutNetworks().at("zksync_era"), "zksync-era");
}

TEST(Startup, SwitchTexts) {
  struct BoolCase {
    const char* text;
    bool want;
  };
  for (const auto& c : std::initializer_list<BoolCase>{{"1", true}, {"t", true}, {"T", true}, {"true", true},
                                                       {"TRUE", true}, {"True", true}, {"tRUE", false}, {"yes", false},
                                                       {"0", false}, {"", false}, {nullptr, false}}) {
    // A null pointer must not be streamed as a C string, hence the substitute text for the unset
    // case.
    EXPECT_EQ(streams::BoolFrom(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
  // This switch disables, so the result is inverted and stricter than BoolFrom: only the exact
  // text "true" turns noise off, while "TRUE", "1" and an unset variable leave it on.
  for (const auto& c : std::initializer_list<BoolCase>{
           {"true", false}, {"TRUE", true}, {"1", true}, {"", true}, {"false", true}, {nullptr, true}}) {
    EXPECT_EQ(piecestore::NoiseEnabledFrom(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
  struct IntCase {
    const char* text;
    int64_t want;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // The prefix picks the base, so "010" is octal 8 and "0b10" is 2. Text that is not wholly a
  // number, a leading space included, gives 0. Values out of range clamp to the nearest limit:
  // -0x8000000000000001 is one below the minimum and becomes kMin.
  for (const auto& c : std::initializer_list<IntCase>{{"10", 10},
                                                      {"0x10", 16},
                                                      {"010", 8},
                                                      {"0o10", 8},
                                                      {"0b10", 2},
                                                      {"-5", -5},
                                                      {"word", 0},
                                                      {"", 0},
                                                      {" 1", 0},
                                                      {nullptr, 0},
                                                      {"99999999999999999999", kMax},
                                                      {"-0x8000000000000001", kMin}}) {
    EXPECT_EQ(streams::Int64From(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
}

// A frame compressed with a window of 2^log bytes, its content size left out of the header so
// the window counts.
std::string FrameWithWindowLog(int log) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, log);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  const std::string input(1000, 'x');
  std::string out(ZSTD_compressBound(input.size()) + 64, '\0');
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Two calls, so the compressor cannot learn the size and shrink the window to fit it.
  size_t rc = ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
  // The second call brings no data, only the order to end the frame.
  ZSTD_inBuffer none{nullptr, 0, 0};
  if (!ZSTD_isError(rc)) rc = ZSTD_compressStream2(c, &o, &none, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  // After ZSTD_e_end the return value is the number of bytes still to be flushed, so 0 means the
  // frame is complete. ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(rc, 0u);
  out.resize(o.pos);
  return out;
}

TEST(Startup, DecoderMemoryIsCappedAt64MiB) {
  metaclient::Init();
  ZSTD_DCtx* d = metaclient::Decoder();
  ASSERT_NE(d, nullptr);
  // 2^26 bytes is 64 MiB, exactly the cap, and must decode; 2^27 is 128 MiB and must be refused,
  // although both frames hold only 1000 bytes.
  for (int log : {26, 27}) {
    const std::string frame = FrameWithWindowLog(log);
    ASSERT_FALSE(frame.empty());
    std::string out(4096, '\0');
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    // Resetting the session drops what is left of an earlier frame but keeps the decoder's
    // parameters, so the window cap still holds.
    ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
    const size_t rc = ZSTD_decompressStream(d, &o, &in);
    EXPECT_EQ(ZSTD_isError(rc) != 0, log > 26) << "window log " << log;
    if (log == 26) {
      EXPECT_EQ(o.pos, 1000u);
    }
  }
}

TEST(Startup, Expressions) {
  EXPECT_TRUE(RE2::FullMatch("255.0.10.1", metainfo::IPv4Regexp()));
  EXPECT_FALSE(RE2::FullMatch("256.0.0.1", metainfo::IPv4Regexp()));
  // A leading zero is refused even though the number would be in range.
  EXPECT_FALSE(RE2::FullMatch("01.0.0.1", metainfo::IPv4Regexp()));
  std::string cols;
  EXPECT_TRUE(RE2::FullMatch("FOREIGN KEY (a) REFERENCES t(b) ON DELETE CASCADE", pgutil::ForeignKeyRegexp()));
  EXPECT_TRUE(pgutil::IndexRegexp().ok());
  EXPECT_TRUE(pgutil::TypeCastRegexp().ok());
  // Sort direction and null placement go, while the column names and the comma between them stay.
  EXPECT_EQ(pgutil::DeleteIndexWords("a DESC NULLS LAST, b ASC"), "a, b");
}

}  // namespace
}  // namespace startup
