// The endpoint driven at the byte level, as the router drives it: method index and request
// bytes in, response bytes or the error text out.
#include "satellite/workq/server/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <limits>
#include <thread>

#include "satellite/workq/convert.h"
#include "testutil/hex.h"

namespace server {
namespace {

using minwire::Bytes;

using testutil::ToHex;
using testutil::FromHex;

// The meters of the queues made here; no test reads them.
metrics::Scope& QueueMeters() {
  static metrics::Scope scope("workqueue");
  return scope;
}

class Harness {
 public:
  Harness()
      : map_(logger::Nop(),
             [this](uint16_t p) -> errs::Result<std::shared_ptr<workqueue::Queue>> {
               // The map calls this while holding its writer lock, so appends stay serialized even
               // when many threads push. Made() takes no lock and is read only while no call is
               // running.
               made_.push_back(p);
               auto q = workqueue::Queue::NewQueue(logger::Nop(), QueueMeters(), timeutil::kHour, 64, 0, 1000);
               if (!q) return errs::Unexpected(q.error());
               return std::shared_ptr<workqueue::Queue>(std::move(*q));
             }),
        endpoint_(NewEndpoint(logger::Nop(), &map_)) {}

  // "ok <hex>" or "err <text>".
  std::string Call(int method, const Bytes& request) {
    Bytes buf;
    std::string failed = Answer(method, request, buf);
    // An empty string from Answer means success. A response whose fields all hold their defaults
    // encodes to no bytes, so it shows up as "ok " with nothing after the space.
    return failed.empty() ? "ok " + ToHex(buf) : failed;
  }
  // The response bytes in `buf`; "" or, on failure, the text Call gives.
  std::string Answer(int method, const Bytes& request, Bytes& buf) {
    internalpb::VRELWorkQueueDescription d;
    // An unknown index comes back with `ok` false and gives "no method", without the "err " prefix
    // that decoding and endpoint errors get.
    vrel::MethodEntry e = d.Method(method);
    if (!e.ok) return "no method";
    auto req = e.method.new_request();
    if (errs::Error err = e.encoding->Unmarshal(request, *req)) return "err " + err.Text();
    // std::any remembers the exact type it was given, so the endpoint is first converted to a
    // pointer to the server interface.
    auto out = e.receiver(std::any(std::shared_ptr<internalpb::VRELWorkQueueServer>(endpoint_)), context::Background(),
                          req.get(), nullptr);
    if (!out) return "err " + out.error().Text();
    if (errs::Error err = e.encoding->MarshalAppend(buf, **out)) return "encode " + err.Text();
    return "";
  }
  // Takes the typed messages. For raw Bytes the non-template overload above is the better match,
  // which is why the call inside does not recurse.
  template <class M>
  std::string Call(int method, const M& msg) {
    return Call(method, *msg.Marshal());
  }

  const std::vector<uint16_t>& Made() const { return made_; }
  QueueMap& Map() { return map_; }

 private:
  // Declaration order matters: the map's factory writes to `made_` and the endpoint keeps a bare
  // pointer to `map_`, so each must be built before its user and destroyed after it.
  std::vector<uint16_t> made_;
  QueueMap map_;
  std::shared_ptr<WorkqEndpoint> endpoint_;
};

// The values are the method indexes passed to the description, so the order must follow it. They
// run from 0 to 12.
enum Method { kPush, kPushBatch, kPop, kPeek, kDelete, kLen, kInspect, kStat, kTruncate, kClean, kTrim, kSetAttempted, kSetUpdated };

// `id` fills all 16 stream id bytes and the position, so two calls with the same id name the same
// job whatever their health.
internalpb::RepairJob Job(uint8_t id, double health, int32_t placement) {
  internalpb::RepairJob j;
  j.StreamId = Bytes(16, id);
  j.Position = id;
  j.Health = health;
  j.Placement = placement;
  return j;
}

TEST(Endpoint, PushAndPop) {
  Harness h;
  internalpb::WorkQueuePushRequest push;
  // The missing job is noticed before a queue is asked for, so the factory has not run.
  EXPECT_EQ(h.Call(kPush, push), "err missing job");
  EXPECT_TRUE(h.Made().empty());

  push.Job = std::make_unique<internalpb::RepairJob>(Job(1, 0.5, 3));
  // 08 is the tag of field 1 as a varint and 01 is true: the job was new. False is a default and
  // is left out, hence the bare "ok " of the second push.
  EXPECT_EQ(h.Call(kPush, push), "ok 0801");
  EXPECT_EQ(h.Call(kPush, push), "ok ");  // merged, not new

  push.Job->StreamId.resize(15);
  std::string err = h.Call(kPush, push);
  // Only the start is compared; the text after the last colon is the id parser's own message.
  EXPECT_EQ(err.rfind("err invalid job: invalid stream id 010101010101010101010101010101: ", 0), 0u) << err;

  push.Job = std::make_unique<internalpb::RepairJob>(Job(2, std::numeric_limits<double>::quiet_NaN(), 3));
  EXPECT_EQ(h.Call(kPush, push), "err invalid job: segment health is NaN");

  internalpb::WorkQueuePopRequest pop;
  pop.Limit = 10;
  pop.IncludedPlacements = {3};
  internalpb::WorkQueuePopResponse want;
  want.Jobs.push_back(Job(1, 0.5, 3));
  want.Jobs[0].InsertedAt.reset();
  std::string got = h.Call(kPop, pop);
  ASSERT_EQ(got.rfind("ok ", 0), 0u) << got;
  internalpb::WorkQueuePopResponse resp;
  ASSERT_FALSE(resp.Unmarshal(FromHex(got.substr(3))));
  ASSERT_EQ(resp.Jobs.size(), 1u);
  EXPECT_EQ(resp.Jobs[0].StreamId, Bytes(16, 1));
  EXPECT_EQ(resp.Jobs[0].Placement, 3);
  EXPECT_EQ(resp.Jobs[0].Health, 0.5);
  // Nothing is left in placement 3: the second push merged into the first, and the two rejected
  // ones stored nothing.
  EXPECT_EQ(h.Call(kPop, pop), "ok ");

  // Limit 0 or negative: nothing; placements without a queue make none.
  h.Call(kPush, [] {
    internalpb::WorkQueuePushRequest r;
    r.Job = std::make_unique<internalpb::RepairJob>(Job(4, 1, 3));
    return r;
  }());
  // Job 4 is waiting in placement 3, so the empty answers below come from the limit and not from
  // an empty queue.
  pop.Limit = 0;
  EXPECT_EQ(h.Call(kPop, pop), "ok ");
  pop.Limit = -1;
  EXPECT_EQ(h.Call(kPeek, pop), "ok ");
  size_t made = h.Made().size();
  pop.Limit = 5;
  pop.IncludedPlacements = {77, 78};
  EXPECT_EQ(h.Call(kPop, pop), "ok ");
  EXPECT_EQ(h.Made().size(), made);
}

TEST(Endpoint, PushBatchJoinsFailures) {
  Harness h;
  internalpb::WorkQueuePushBatchRequest batch;
  EXPECT_EQ(h.Call(kPushBatch, batch), "ok ");
  batch.Jobs = {Job(1, 1, 0), Job(2, 2, 0), Job(3, 3, 0)};
  batch.Jobs[1].StreamId = {0xaa};
  std::string got = h.Call(kPushBatch, batch);
  EXPECT_EQ(got.rfind("err could not push all jobs to queues: invalid job: invalid stream id aa: ", 0), 0u) << got;
  // Failures are joined with newlines, so a single one has none. The next batch has two and does
  // contain one.
  EXPECT_EQ(got.find('\n'), std::string::npos);
  internalpb::WorkQueueLengthRequest len;
  // The bad job in the middle neither stops the batch nor undoes the insert before it.
  EXPECT_EQ(h.Call(kLen, len), "ok 0802");  // first and third inserted

  batch.Jobs = {Job(5, 1, 0), Job(6, 1, 0), Job(7, 1, 0)};
  batch.Jobs[0].StreamId.clear();
  batch.Jobs[2].Health = std::numeric_limits<double>::quiet_NaN();
  got = h.Call(kPushBatch, batch);
  // An empty id prints as nothing, which leaves the space directly before the colon.
  EXPECT_NE(got.find("invalid stream id : "), std::string::npos) << got;
  EXPECT_NE(got.find("\ninvalid job: segment health is NaN"), std::string::npos) << got;

  batch.Jobs = {Job(8, 1, 0), Job(1, 1, 0)};
  // Field 1 holds two bytes, one flag per job in request order: 01 for the new job 8, 00 for job
  // 1, queued by the first batch.
  EXPECT_EQ(h.Call(kPushBatch, batch), "ok 0a020100");
}

TEST(Endpoint, StreamCheckOrder) {
  Harness h;
  internalpb::WorkQueueDeleteRequest del;
  del.StreamId = {1, 2, 3};
  del.Placement = 9;
  EXPECT_EQ(h.Call(kDelete, del).rfind("err invalid stream id 010203: ", 0), 0u);
  internalpb::WorkQueueInspectRequest ins;
  ins.StreamId = {1, 2, 3};
  ins.Placement = 9;
  EXPECT_EQ(h.Call(kInspect, ins).rfind("err invalid stream id 010203: ", 0), 0u);
  // Delete and Inspect check the stream id before they ask for the queue, so placement 9 has none
  // yet.
  EXPECT_TRUE(h.Made().empty());

  internalpb::WorkQueueTestingSetAttemptedTimeRequest set;
  set.StreamId = {1, 2, 3};
  set.Placement = 9;
  EXPECT_EQ(h.Call(kSetAttempted, set).rfind("err invalid stream id 010203: ", 0), 0u);
  // Here the queue is fetched before the id is checked: the call fails with the same text but
  // leaves queue 9 behind.
  EXPECT_EQ(h.Made(), std::vector<uint16_t>{9});

  ins.StreamId = Bytes(16, 0x42);
  // Inspecting a job that is not queued is no error. 0a12 opens an 18-byte job, in which 0a10
  // opens a 16-byte id of zeros instead of the requested 0x42 bytes.
  EXPECT_EQ(h.Call(kInspect, ins), "ok 0a120a1000000000000000000000000000000000");
  del.StreamId = Bytes(16, 0x42);
  EXPECT_EQ(h.Call(kDelete, del), "ok ");
}

TEST(Endpoint, PlacementsAreCut) {
  Harness h;
  internalpb::WorkQueueLengthRequest len;
  len.Placement = -1;
  EXPECT_EQ(h.Call(kLen, len), "ok ");
  len.Placement = 65537;
  EXPECT_EQ(h.Call(kLen, len), "ok ");
  // Placements keep their low 16 bits: -1 becomes 65535 and 65537 becomes 1. Len creates the queue
  // it asks about, even though the length is 0.
  EXPECT_EQ(h.Made(), (std::vector<uint16_t>{65535, 1}));

  Harness fresh;
  internalpb::WorkQueueLengthRequest all;
  all.AllPlacements = true;
  EXPECT_EQ(fresh.Call(kLen, all), "ok ");
  // Asking for all placements walks only the queues that exist and creates none.
  EXPECT_TRUE(fresh.Made().empty());
}

TEST(Endpoint, CleanTrimTruncate) {
  Harness h;
  internalpb::WorkQueuePushBatchRequest batch;
  batch.Jobs = {Job(1, 1, 1), Job(2, 5, 2), Job(3, 9, 3)};
  ASSERT_EQ(h.Call(kPushBatch, batch), "ok 0a03010101");

  internalpb::WorkQueueTrimRequest trim;
  trim.Placement = -1;
  trim.HealthGreaterThan = 4;
  // Placement -1 covers all three queues; healths 5 and 9 exceed 4, so two jobs go and job 1
  // stays.
  EXPECT_EQ(h.Call(kTrim, trim), "ok 0802");

  internalpb::WorkQueueCleanRequest clean;
  clean.Placement = 1;
  // A cutoff one hour ahead makes every queued job count as old enough, so the result depends on
  // the placement alone.
  clean.UpdatedBefore = timeutil::Time::Now().Add(timeutil::kHour);
  EXPECT_EQ(h.Call(kClean, clean), "ok 0801");

  internalpb::WorkQueuePushRequest push;
  push.Job = std::make_unique<internalpb::RepairJob>(Job(4, 1, 7));
  h.Call(kPush, push);
  internalpb::WorkQueueTruncateRequest tr;
  tr.Placement = 7;
  EXPECT_EQ(h.Call(kTruncate, tr), "ok ");
  internalpb::WorkQueueLengthRequest all;
  all.AllPlacements = true;
  EXPECT_EQ(h.Call(kLen, all), "ok ");
}

// Only Clean and Trim read a negative placement as "every placement"; Len and Truncate cut it.
TEST(Endpoint, CleanOfNegativePlacementCleansEveryQueue) {
  struct Case {
    const char* name;
    int32_t placement;
    bool all;
    std::string want;  // the response: removed_segments
    // Whether queue 65535 gets created, which tells a -1 cut to 16 bits from a -1 read as every
    // placement.
    bool makes65535;
  } cases[] = {
      {"placement -1", -1, false, "ok 0803", false},
      {"any negative placement", -70'000, false, "ok 0803", false},
      {"all placements", 5, true, "ok 0803", false},
      {"placement 2 alone", 2, false, "ok 0801", false},
      {"placement 65535 is a queue of its own", 65'535, false, "ok ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs fresh queues, since a clean removes the jobs the next case counts.
    Harness h;
    internalpb::WorkQueuePushBatchRequest batch;
    batch.Jobs = {Job(1, 1, 1), Job(2, 5, 2), Job(3, 9, 3)};
    ASSERT_EQ(h.Call(kPushBatch, batch), "ok 0a03010101");
    internalpb::WorkQueueCleanRequest clean;
    clean.Placement = c.placement;
    clean.AllPlacements = c.all;
    clean.UpdatedBefore = timeutil::Time::Now().Add(timeutil::kHour);
    EXPECT_EQ(h.Call(kClean, clean), c.want);
    bool made65535 = false;
    for (uint16_t p : h.Made()) made65535 = made65535 || p == 65'535;
    EXPECT_EQ(made65535, c.makes65535);
  }
}

TEST(Endpoint, StatRecords) {
  Harness h;
  internalpb::WorkQueuePushRequest push;
  push.Job = std::make_unique<internalpb::RepairJob>(Job(1, 0.25, 70000));
  push.Job->LastAttemptedAt = timeutil::Time::Unix(1000, 0);
  h.Call(kPush, push);

  internalpb::WorkQueueStatRequest st;
  st.Placement = 70000;
  std::string got = h.Call(kStat, st);
  ASSERT_EQ(got.rfind("ok ", 0), 0u) << got;
  internalpb::WorkQueueStatResponse resp;
  ASSERT_FALSE(resp.Unmarshal(FromHex(got.substr(3))));
  ASSERT_EQ(resp.Stats.size(), 2u);
  // A request for one placement echoes the number it was sent, although the queue used is 70000 -
  // 65536 = 4464. With all placements the records carry 4464, as checked below.
  EXPECT_EQ(resp.Stats[0].Placement, 70000);  // as received
  EXPECT_FALSE(resp.Stats[0].MinAttemptedAt.has_value());
  EXPECT_FALSE(resp.Stats[0].MaxAttemptedAt.has_value());
  EXPECT_TRUE(resp.Stats[0].Histogram.empty());
  EXPECT_TRUE(resp.Stats[1].Histogram.empty());
  // Each placement yields two records and the job is counted in just one of them; the sum avoids
  // fixing which.
  EXPECT_EQ(resp.Stats[0].Count + resp.Stats[1].Count, 1);

  st.AllPlacements = true;
  st.WithHistogram = true;
  got = h.Call(kStat, st);
  // Cleared so that no record of the first answer can be counted in the second.
  resp.Reset();
  ASSERT_FALSE(resp.Unmarshal(FromHex(got.substr(3))));
  ASSERT_EQ(resp.Stats.size(), 2u);
  EXPECT_EQ(resp.Stats[0].Placement, 70000 - 65536);  // the queue's own placement
  EXPECT_EQ(resp.Stats[0].Histogram.size() + resp.Stats[1].Histogram.size(), 1u);
}

// Calls from many threads at once: every pushed job is popped exactly once.
TEST(Endpoint, ConcurrentCalls) {
  Harness h;
  constexpr int kThreads = 8, kJobs = 200;
  std::vector<std::thread> ts;
  std::atomic<int> popped{0};
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kJobs; i++) {
        internalpb::WorkQueuePushRequest push;
        // With `t % 3` the eight threads share three queues, so they contend for the same locks.
        push.Job = std::make_unique<internalpb::RepairJob>(Job(0, i, t % 3));
        push.Job->StreamId[0] = static_cast<uint8_t>(t);
        // Thread and loop index make each id unique (200 fits in a byte), so every push must
        // report a new job.
        push.Job->StreamId[1] = static_cast<uint8_t>(i);
        EXPECT_EQ(h.Call(kPush, push), "ok 0801");
        // Each thread pops 50 times, at most two jobs a time, so no more than 800 of the 1600 jobs
        // leave here and Len counts the others.
        if (i % 4 == 0) {
          internalpb::WorkQueuePopRequest pop;
          pop.Limit = 2;
          std::string got = h.Call(kPop, pop);
          internalpb::WorkQueuePopResponse resp;
          EXPECT_FALSE(resp.Unmarshal(FromHex(got.substr(3))));
          popped += static_cast<int>(resp.Jobs.size());
          internalpb::WorkQueueStatRequest st;
          st.AllPlacements = true;
          EXPECT_EQ(h.Call(kStat, st).rfind("ok ", 0), 0u);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  internalpb::WorkQueueLengthRequest all;
  all.AllPlacements = true;
  internalpb::WorkQueueLengthResponse len;
  ASSERT_FALSE(len.Unmarshal(FromHex(h.Call(kLen, all).substr(3))));
  // A lost job would make this sum too small, a job popped twice too large.
  EXPECT_EQ(len.RepairLength + popped.load(), kThreads * kJobs);
}

// A Pop or Peek answer goes out as one packet, and a client reads packets of up to 4 MiB: the
// answer holds as many jobs as fit under that, and a pop leaves every other job queued.
TEST(Endpoint, AnswersFitOnePacket) {
  constexpr size_t kMaxPacket = size_t{4} << 20;
  constexpr int kJobs = 60000;  // 74 bytes each in an answer: about 4.4 MB
  Harness h;
  std::set<Bytes> all;
  for (int i = 0; i < kJobs; i++) {
    workq::RepairJob job;
    Bytes id(16, 0x5a);
    // The loop index overwrites the first bytes of the id, making each one distinct.
    std::memcpy(id.data(), &i, sizeof i);
    job.ID.StreamID = uuid::FromBytes(id).value();
    // The top bit forces the longest varint, ten bytes. Like the non-zero counters and health
    // below, it keeps the encoded size equal for all jobs.
    job.ID.Position = uint64_t{1} << 63;
    job.Health = 0.25 + 0.5 * i / kJobs;
    job.LastAttemptedAt = 1'000'000'000;  // long ago: not waiting for a retry
    job.NumAttempts = 1;
    job.NumOutOfPlacement = 1;
    job.NumNormalizedHealthy = 1;
    job.NumNormalizedRetrievable = 1;
    // Alternating between two queues makes each large answer draw on both.
    job.Placement = static_cast<uint16_t>(5 + i % 2);
    auto q = h.Map().GetQueue(job.Placement);
    ASSERT_TRUE(q.has_value());
    // A merge with an existing job fails here just like an error, so exactly kJobs jobs are
    // queued.
    ASSERT_TRUE((*q)->Insert(job).value_or(false)) << i;
    all.insert(id);
  }
  // Bytes a job adds to an answer: one for the field tag, the length prefix, then the job itself.
  auto field = [](const internalpb::RepairJob& j) {
    size_t n = j.ByteSize();
    return 1 + minwire::SizeVarint(n) + n;
  };
  auto answer = [&](int method, int32_t limit) {
    internalpb::WorkQueuePopRequest req;
    req.Limit = limit;
    Bytes buf;
    EXPECT_EQ(h.Answer(method, *req.Marshal(), buf), "");
    EXPECT_LE(buf.size(), kMaxPacket);
    internalpb::WorkQueuePopResponse resp;
    EXPECT_FALSE(resp.Unmarshal(buf));
    return resp;
  };

  // Every job encodes to the same size here, so the count that fits is known exactly.
  auto full = answer(kPeek, kJobs);
  ASSERT_FALSE(full.Jobs.empty());
  const size_t one = field(full.Jobs[0]);
  for (const auto& j : full.Jobs) ASSERT_EQ(field(j), one);
  // At 74 bytes a job, 4194304 / 74 gives 56679 jobs, leaving 3321 of the 60000 for a later
  // answer.
  const size_t fit = kMaxPacket / one;
  ASSERT_LT(fit, static_cast<size_t>(kJobs)) << "the jobs must not all fit";
  EXPECT_EQ(full.Jobs.size(), fit);
  EXPECT_GT(full.ByteSize() + one, kMaxPacket) << "room for one more job";

  // With 10 the limit decides; with the largest int32 the packet size does.
  for (int32_t limit : {10, std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(answer(kPeek, limit).Jobs.size(), std::min<size_t>(limit, fit));
  }

  // Pops take what fits, in the peeked order, and leave the rest; together they return every job.
  std::set<Bytes> popped;
  auto first = answer(kPop, kJobs);
  // The peeks above removed nothing, so the first pop sees the full queues and returns the same
  // jobs.
  ASSERT_EQ(first.Jobs.size(), fit);
  for (size_t i = 0; i < fit; i++) EXPECT_EQ(first.Jobs[i].StreamId, full.Jobs[i].StreamId) << i;
  for (const auto& j : first.Jobs) popped.insert(j.StreamId);
  internalpb::WorkQueueLengthRequest len_all;
  len_all.AllPlacements = true;
  internalpb::WorkQueueLengthResponse len;
  ASSERT_FALSE(len.Unmarshal(FromHex(h.Call(kLen, len_all).substr(3))));
  EXPECT_EQ(len.RepairLength, kJobs - static_cast<int64_t>(fit));
  auto rest = answer(kPop, kJobs);
  EXPECT_EQ(rest.Jobs.size(), kJobs - fit);
  for (const auto& j : rest.Jobs) popped.insert(j.StreamId);
  // The two answers hold kJobs jobs in total, so equal sets mean that none was lost or returned
  // twice.
  EXPECT_EQ(popped, all);
  EXPECT_TRUE(answer(kPop, kJobs).Jobs.empty());
}

TEST(Endpoint, UndecodableRequestNeverReachesEndpoint) {
  Harness h;
  // 0a05 announces five bytes for field 1, but only one follows.
  EXPECT_EQ(h.Call(kPushBatch, FromHex("0a0501")), "err unexpected EOF");
  // 0e is field 1 with wire type 6, which protobuf does not define.
  EXPECT_EQ(h.Call(kLen, FromHex("0e")), "err proto: can't skip unknown wire type 6");
  EXPECT_EQ(h.Call(kLen, Bytes{}), "ok ");
  // Only the empty request got through, as placement 0; the two that failed to decode created no
  // queue.
  EXPECT_EQ(h.Made(), std::vector<uint16_t>{0});
  EXPECT_EQ(h.Call(13, Bytes{}), "no method");
}

}  // namespace
}  // namespace server
