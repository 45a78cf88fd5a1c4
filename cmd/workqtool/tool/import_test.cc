/*
 * Runs ImportJobs against a queue client held in memory and checks the batches sent, the summary
 * printed and the error text. Import writes the CSV body to a temporary directory, passes a
 * PushOnly to a workq::Client and collects what ImportJobs prints in a memory stream. The fake
 * notes the size of each push it accepts, so the tests can see how the file was split.
 */
#include <gtest/gtest.h>

#include "cmd/workqtool/tool/tool.h"
#include "testutil/tempdir.h"

namespace tool {
namespace {

using namespace internalpb;

// Answers PushBatch with one "new" flag per job, failing from the `fail_at`-th push on.
class PushOnly : public VRELWorkQueueClient {
 public:
  vrel::Conn* VRELConn() const override { return nullptr; }
  errs::Result<std::unique_ptr<WorkQueuePushBatchResponse>> PushBatch(const context::Context&,
                                                                      const WorkQueuePushBatchRequest& in) override {
    // sizes holds accepted pushes, so its size plus one is the number of this push. With fail_at 2
    // the first push compares 1 with 2 and passes, and the second compares 2 with 2 and fails
    // without being recorded.
    if (static_cast<int>(sizes.size()) + 1 >= fail_at) return errs::Unexpected(errs::New("server gone"));
    sizes.push_back(in.Jobs.size());
    auto r = std::make_unique<WorkQueuePushBatchResponse>();
    // Positions 1 to 5 give two new jobs, 2 and 4, which is where the expected "2 were new, 3
    // updated" comes from.
    for (const auto& j : in.Jobs) r->NewlyInserted.push_back(j.Position % 2 == 0);
    return r;
  }
#define NOPE(M, Req, Resp) \
  errs::Result<std::unique_ptr<Resp>> M(const context::Context&, const Req&) override { return errs::Unexpected(errs::New("no")); }
  NOPE(Push, WorkQueuePushRequest, WorkQueuePushResponse)
  NOPE(Pop, WorkQueuePopRequest, WorkQueuePopResponse)
  NOPE(Peek, WorkQueuePeekRequest, WorkQueuePeekResponse)
  NOPE(Delete, WorkQueueDeleteRequest, WorkQueueDeleteResponse)
  NOPE(Len, WorkQueueLengthRequest, WorkQueueLengthResponse)
  NOPE(Inspect, WorkQueueInspectRequest, WorkQueueInspectResponse)
  NOPE(Stat, WorkQueueStatRequest, WorkQueueStatResponse)
  NOPE(Truncate, WorkQueueTruncateRequest, WorkQueueTruncateResponse)
  NOPE(Clean, WorkQueueCleanRequest, WorkQueueCleanResponse)
  NOPE(Trim, WorkQueueTrimRequest, WorkQueueTrimResponse)
  NOPE(TestingSetAttemptedTime, WorkQueueTestingSetAttemptedTimeRequest, WorkQueueTestingSetAttemptedTimeResponse)
  NOPE(TestingSetUpdatedTime, WorkQueueTestingSetUpdatedTimeRequest, WorkQueueTestingSetUpdatedTimeResponse)
#undef NOPE
  std::vector<size_t> sizes;
  int fail_at = 1 << 30;
};

struct Outcome {
  std::vector<size_t> pushes;
  std::string out;
  std::string err;
};

Outcome Import(const std::string& body, int max_import, int fail_at = 1 << 30) {
  testutil::TempDir dir("workqtool-import");
  const std::string path = dir.Write("jobs.csv", body);
  auto fake = std::make_unique<PushOnly>();
  // The pointer is taken before the client takes over the fake, because the recorded sizes are
  // read through it after the import.
  PushOnly* f = fake.get();
  f->fail_at = fail_at;
  workq::Client client(std::move(fake));
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  errs::Error err = ImportJobs(context::Background(), client, path, max_import, out);
  // Closing the stream brings buf and len up to date, so it must come before they are read. The
  // buffer is then the caller's to free.
  std::fclose(out);
  Outcome o{f->sizes, std::string(buf, len), err ? err.Text() : ""};
  std::free(buf);
  return o;
}

std::string Row(int pos) { return "1,11111111-2222-3333-4444-555555555555," + std::to_string(pos) + ",0.5\n"; }
const std::string kHeader = "placement,stream,position,health\n";

TEST(Import, Batches) {
  const std::string five = Row(1) + Row(2) + Row(3) + Row(4) + Row(5);
  struct Case {
    const char* name;
    std::string body;
    int max_import;
    std::vector<size_t> pushes;
    std::string out, err;
  };
  // The two cases with a header further down differ in the batch at that moment: after rows 1 and
  // 2 with a limit of 2 the batch has just been emptied and the header is skipped, while after row
  // 1 alone it is parsed as data and refused.
  const std::vector<Case> cases = {
      {"batches of two", kHeader + five, 2, {2, 2, 1}, "imported 5 jobs (2 were new, 3 updated)\n", ""},
      {"one batch when zero", five, 0, {5}, "imported 5 jobs (2 were new, 3 updated)\n", ""},
      {"header right after a batch", Row(1) + Row(2) + kHeader + Row(3), 2, {2, 1},
       "imported 3 jobs (1 were new, 2 updated)\n", ""},
      {"header inside a batch", Row(1) + kHeader + Row(2), 2, {}, "",
       "invalid placement \"placement\": strconv.ParseInt: parsing \"placement\": invalid syntax"},
      {"empty file", "", 2, {}, "imported 0 jobs (0 were new, 0 updated)\n", ""},
      {"header only", kHeader, 2, {}, "imported 0 jobs (0 were new, 0 updated)\n", ""},
  };
  for (const auto& c : cases) {
    Outcome o = Import(c.body, c.max_import);
    EXPECT_EQ(o.pushes, c.pushes) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
  }
}

TEST(Import, FailuresSayWhatWasPushed) {
  const std::string five = Row(1) + Row(2) + Row(3) + Row(4) + Row(5);
  Outcome o = Import(five, 2, 2);
  EXPECT_EQ(o.pushes, std::vector<size_t>{2});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "failed to import jobs: could not push repair jobs: server gone (2 jobs were pushed before the failure)");
  // Here the first push is refused, so nothing was sent and the message carries no count.
  o = Import(five, 2, 1);
  EXPECT_EQ(o.err, "failed to import jobs: could not push repair jobs: server gone");
  o = Import(Row(1) + Row(2) + "x,y\n", 2);
  EXPECT_EQ(o.err,
            "failed to read CSV record: record on line 3: wrong number of fields (2 jobs were pushed before the failure)");

  auto fake = std::make_unique<PushOnly>();
  workq::Client client(std::move(fake));
  errs::Error err = ImportJobs(context::Background(), client, "/nonexistent/jobs.csv", 2, stdout);
  EXPECT_EQ(err.Text(), "failed to open file: open /nonexistent/jobs.csv: No such file or directory");
}

}  // namespace
}  // namespace tool
