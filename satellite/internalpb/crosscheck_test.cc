// Checks the encodings against an independent protobuf runtime (Debian's python3-protobuf),
// both ways: its encodings decode and re-encode to the same bytes here, and ours re-encode to the
// same bytes there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "minwire/registry.h"
#include "satellite/internalpb/workqueue.pb.h"
#include "testutil/hex.h"

namespace internalpb {
namespace {

const char* kPython = "/usr/bin/python3";

std::string Dir() { return QUARN_PACKAGE_DIR; }

// The path check short-circuits the shell call. An exit status of 0 means the import worked; a
// missing module makes the tests skip instead of fail.
bool HavePython() {
  std::string cmd = std::string(kPython) + " -c 'import google.protobuf' 2>/dev/null";
  return std::filesystem::exists(kPython) && std::system(cmd.c_str()) == 0;
}

// Input goes through a file because popen in "r" mode gives a pipe for reading only. The script's
// exit status is not looked at: a failed run shows up as short or empty output, which callers
// detect by counting or comparing lines.
std::string RunPython(const std::string& mode, const std::string& input) {
  // Per process: test runs of other build trees share the temp directory.
  std::string in_path = testing::TempDir() + "/crosscheck_in." + std::to_string(getpid()) + ".txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it.
  std::ofstream(in_path) << input;
  std::string cmd = std::string(kPython) + " " + Dir() + "/workqueue_crosscheck.py " + Dir() + "/workqueue.proto " +
                    mode + " < " + in_path;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  // pclose has already waited for the child, so nothing is still reading the file.
  std::filesystem::remove(in_path);
  return out;
}

// Takes plain digit pairs without spaces: "4005" gives 0x40, 0x05. The bound i + 1 < size leaves a
// lone last digit unread.
minwire::Bytes FromHex(const std::string& hex) {
  minwire::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
using testutil::ToHex;

TEST(CrossCheck, TheirEncodingsRoundTripHere) {
  if (!HavePython()) GTEST_SKIP() << "python3-protobuf not installed";
  std::istringstream lines(RunPython("generate", ""));
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find(' '));
    // The text after the single space is the encoding. For an empty message this is the empty
    // string, provided the space is there.
    std::string hex = line.substr(name.size() + 1);
    auto factory = minwire::FindType("workqueue." + name);
    ASSERT_NE(factory, nullptr) << name;
    auto msg = factory();
    // An error converts to true, so ASSERT_FALSE here means that decoding succeeded.
    ASSERT_FALSE(msg->Unmarshal(FromHex(hex))) << name << " " << hex;
    auto out = msg->Marshal();
    ASSERT_TRUE(out.has_value()) << name;
    EXPECT_EQ(ToHex(*out), hex) << name;
    // Two hex digits stand for one byte.
    EXPECT_EQ(msg->ByteSize(), hex.size() / 2) << name;
    seen++;
  }
  // Without this floor an empty reply from the script would run the loop zero times and pass.
  EXPECT_GE(seen, 300);
}

TEST(CrossCheck, OurEncodingsRoundTripThere) {
  if (!HavePython()) GTEST_SKIP() << "python3-protobuf not installed";
  std::vector<std::pair<std::string, minwire::Bytes>> cases;
  // Dropping 10 characters removes "workqueue.", leaving the short name that the script's lines
  // carry.
  auto add = [&](const minwire::ProtoMessage& m) { cases.emplace_back(std::string(m.FullName().substr(10)), *m.Marshal()); };

  RepairJob j;
  j.StreamId = minwire::Bytes(16, 0x11);
  j.Position = UINT64_MAX;
  j.Health = std::numeric_limits<double>::quiet_NaN();
  j.InsertedAt = timeutil::Time::Unix(0, 0);
  // The earliest second a Timestamp may hold, 0001-01-01, with the largest nanosecond count.
  j.UpdatedAt = timeutil::Time::Unix(-62135596800, 999999999);
  j.NumOutOfPlacement = -5;
  j.Placement = INT32_MIN;
  add(j);
  RepairJob neg;
  // Equal to 0.0 in a comparison but with the sign bit set, so it has to be told from the default
  // by its bits.
  neg.Health = -0.0;
  add(neg);
  WorkQueuePopResponse pop;
  pop.Jobs = {j, RepairJob{}, neg};
  add(pop);
  QueueStat st;
  st.Histogram.resize(2);
  // Sixteen zero bytes are not the same as an empty ID, and the first histogram entry stays wholly
  // default.
  st.Histogram[1].ExemplarStreamId = minwire::Bytes(16, 0);
  // The last second before the year 10000, the upper end of the valid range.
  st.MinAttemptedAt = timeutil::Time::Unix(253402300799, 0);
  add(st);
  WorkQueueStatResponse sr;
  sr.Stats = {st, QueueStat{}};
  add(sr);
  WorkQueuePopRequest pr;
  pr.IncludedPlacements = {0, -1, 65535};
  pr.ExcludedPlacements = {7};
  pr.Limit = -1;
  add(pr);
  WorkQueuePushBatchResponse br;
  br.NewlyInserted = {true, false, false};
  add(br);
  WorkQueueCleanRequest cr;
  add(cr);
  // Retained fields travel as unknown fields there as well.
  RepairJob retained;
  // Field 8 as varint 5, the declared field 2 as 2, then field 31 as an empty length-delimited
  // value (key fa01 is 250 = 31 * 8 + 2).
  ASSERT_FALSE(retained.Unmarshal(FromHex("4005" "1002" "fa0100")));
  add(retained);

  std::string input;
  for (const auto& [n, b] : cases) input += n + " " + ToHex(b) + "\n";
  std::istringstream lines(RunPython("reencode", input));
  for (const auto& [n, b] : cases) {
    // Replies are matched to cases by order. If the script stops early both strings stay empty and
    // the name check fails.
    std::string name, hex;
    std::getline(lines, name, ' ');
    std::getline(lines, hex);
    EXPECT_EQ(name, n);
    EXPECT_EQ(hex, ToHex(b)) << n;
  }
}

// The JSON mapping agrees with the independent runtime's on the messages it generates, and
// reads its own output back to the same message.
TEST(CrossCheck, JSONMapping) {
  if (!HavePython()) GTEST_SKIP() << "python3-protobuf not installed";
  std::istringstream lines(RunPython("generate", ""));
  std::string input, line;
  std::vector<std::pair<std::string, std::string>> msgs;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find(' '));
    msgs.emplace_back(name, line.substr(name.size() + 1));
    input += line + "\n";
  }
  std::istringstream json_lines(RunPython("json", input));
  size_t i = 0;
  while (std::getline(json_lines, line)) {
    ASSERT_LT(i, msgs.size());
    const auto& [name, hex] = msgs[i++];
    std::string theirs = line.substr(name.size() + 1);
    auto msg = minwire::FindType("workqueue." + name)();
    ASSERT_FALSE(msg->Unmarshal(FromHex(hex)));
    auto ours = msg->JSONMarshal();
    ASSERT_TRUE(ours.has_value());
    // Comparing parsed values ignores key order and white space, which the two runtimes may choose
    // differently.
    EXPECT_EQ(nlohmann::json::parse(*ours), nlohmann::json::parse(theirs)) << name << " " << *ours << " vs " << theirs;
    auto back = minwire::FindType("workqueue." + name)();
    // Reads the other runtime's text, not ours, so the bytes below depend on both mappings.
    ASSERT_FALSE(back->JSONUnmarshal(theirs)) << name << " " << theirs;
    EXPECT_EQ(ToHex(*back->Marshal()), hex) << name;
  }
  // Catches a reply with fewer lines than messages sent; the assertion inside the loop catches one
  // with more.
  EXPECT_EQ(i, msgs.size());
}

}  // namespace
}  // namespace internalpb
