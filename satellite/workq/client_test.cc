/*
 * Runs the typed client against an in-memory fake, so no network is involved. A test fills the
 * canned reply fields of the fake, calls the client, and then checks both the converted result and
 * the request that the fake recorded. One shared error field makes the faked calls fail, which is
 * how the error wrapping is tested. The connection is faked as well, to count closes, and the last
 * test looks at the settings of the real dialer without dialling.
 */
#include "satellite/workq/client.h"

#include <gtest/gtest.h>


namespace workq {
namespace {

using namespace internalpb;

// Stands in for the connection that the client must close exactly once. Its Close fails on
// purpose, so a test can see that the result of the close reaches the caller.
class FakeConn : public vrel::Conn {
 public:
  errs::Error Close() override {
    // Counted on each call, with no guard here: the limit to one close has to come from the
    // client.
    closes++;
    return errs::New("closed once");
  }
  const vrelsignal::Signal& Closed() const override { return sig; }
  errs::Error Invoke(const context::Context&, std::string_view, const vrel::Encoding&, const vrel::Message&,
                     vrel::Message&) override {
    // An empty error is a success. The faked client methods answer by themselves and do not pass
    // through here.
    return {};
  }
  errs::Result<std::shared_ptr<vrel::Stream>> NewStream(const context::Context&, std::string_view,
                                                        const vrel::Encoding&) override {
    return errs::Unexpected(errs::New("no"));
  }
  int closes = 0;
  vrelsignal::Signal sig;
};

// Records the last request and answers with the canned response or error.
class FakeClient : public VRELWorkQueueClient {
 public:
  // A borrowed pointer; the fake keeps its own share of the connection, so tests can still read
  // the close count after the client has closed it.
  vrel::Conn* VRELConn() const override { return conn.get(); }
// Defines one overridden call together with its two data members. FAKE(Len, ..., len), for
// example, adds len_req and len_resp. The request is stored before the error check, so a failing
// call is recorded too, and the reply is copied out, so the same canned reply serves repeated
// calls.
#define FAKE(M, Req, Resp, field)                                                                  \
  errs::Result<std::unique_ptr<Resp>> M(const context::Context&, const Req& in) override {         \
    field##_req = in;                                                                              \
    if (fail) return errs::Unexpected(fail);                                                       \
    return std::make_unique<Resp>(field##_resp);                                                   \
  }                                                                                                \
  Req field##_req;                                                                                 \
  Resp field##_resp;
  FAKE(Push, WorkQueuePushRequest, WorkQueuePushResponse, push)
  FAKE(PushBatch, WorkQueuePushBatchRequest, WorkQueuePushBatchResponse, batch)
  FAKE(Pop, WorkQueuePopRequest, WorkQueuePopResponse, pop)
  FAKE(Peek, WorkQueuePeekRequest, WorkQueuePeekResponse, peek)
  FAKE(Delete, WorkQueueDeleteRequest, WorkQueueDeleteResponse, del)
  FAKE(Len, WorkQueueLengthRequest, WorkQueueLengthResponse, len)
  FAKE(Inspect, WorkQueueInspectRequest, WorkQueueInspectResponse, inspect)
  FAKE(Stat, WorkQueueStatRequest, WorkQueueStatResponse, stat)
  FAKE(Truncate, WorkQueueTruncateRequest, WorkQueueTruncateResponse, truncate)
  FAKE(Clean, WorkQueueCleanRequest, WorkQueueCleanResponse, clean)
  FAKE(Trim, WorkQueueTrimRequest, WorkQueueTrimResponse, trim)
  FAKE(TestingSetAttemptedTime, WorkQueueTestingSetAttemptedTimeRequest, WorkQueueTestingSetAttemptedTimeResponse, sat)
  FAKE(TestingSetUpdatedTime, WorkQueueTestingSetUpdatedTimeRequest, WorkQueueTestingSetUpdatedTimeResponse, sut)
#undef FAKE
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  // Shared by all the faked calls: empty means they answer normally, and once set it fails each of
  // them until it is replaced.
  errs::Error fail;
};

// Owns the client, which in turn owns the fake. The raw pointer is there to script and inspect the
// fake, and is valid only while the client lives.
struct Fixture {
  FakeClient* fake;
  std::unique_ptr<Client> client;
  Fixture() {
    auto f = std::make_unique<FakeClient>();
    // Must be read before the move two lines down, which leaves f empty.
    fake = f.get();
    client = std::make_unique<Client>(std::move(f));
  }
};

const context::Context kCtx = context::Background();

// The ID length is a parameter so that a test can build jobs that fail conversion: 16 bytes
// convert, 15 do not.
internalpb::RepairJob PJob(size_t id_len, uint64_t pos) {
  internalpb::RepairJob j;
  j.StreamId.assign(id_len, 0x11);
  j.Position = pos;
  return j;
}

// Checks what reaches the wire for each kind of call: placements, the all-placements flag, limits,
// cut-off values and the order of jobs.
TEST(Client, Requests) {
  Fixture f;
  f.fake->len_resp.RepairLength = 4;
  f.fake->len_resp.RetryLength = 5;
  EXPECT_EQ(f.client->Len(kCtx, 65535).value(), (std::pair<int64_t, int64_t>{4, 5}));
  // The largest placement has to arrive as 65535. A sign-extending conversion would turn the same
  // 16 bits into -1.
  EXPECT_EQ(f.fake->len_req.Placement, 65535);
  EXPECT_FALSE(f.fake->len_req.AllPlacements);
  EXPECT_TRUE(f.client->LenAll(kCtx));
  // The fake replaces its whole recorded request, so the 0 shows that LenAll sends no placement
  // and that nothing is left from the call before.
  EXPECT_EQ(f.fake->len_req.Placement, 0);
  EXPECT_TRUE(f.fake->len_req.AllPlacements);

  std::vector<uint16_t> three{3};
  f.client->Peek(kCtx, 20, {}, {});
  // Empty placement lists are sent as empty lists; the client adds no default of its own.
  EXPECT_TRUE(f.fake->peek_req.IncludedPlacements.empty());
  EXPECT_TRUE(f.fake->peek_req.ExcludedPlacements.empty());
  EXPECT_EQ(f.fake->peek_req.Limit, 20);
  f.client->Peek(kCtx, 1, three, {});
  EXPECT_EQ(f.fake->peek_req.IncludedPlacements, std::vector<int32_t>{3});

  const timeutil::Time cut = timeutil::Time::Unix(1000, 0);
  EXPECT_TRUE(f.client->Clean(kCtx, 7, cut));
  EXPECT_EQ(f.fake->clean_req.Placement, 7);
  EXPECT_EQ(f.fake->clean_req.UpdatedBefore, cut);
  EXPECT_FALSE(f.fake->clean_req.AllPlacements);
  EXPECT_TRUE(f.client->TrimAll(kCtx, 0.5));
  EXPECT_TRUE(f.fake->trim_req.AllPlacements);
  EXPECT_EQ(f.fake->trim_req.HealthGreaterThan, 0.5);
  EXPECT_FALSE(f.client->Stat(kCtx, 9, false));  // the fake answers with no statistics
  // The call above failed because of its empty reply, yet the request was sent and recorded, so
  // its fields can still be checked.
  EXPECT_EQ(f.fake->stat_req.Placement, 9);
  EXPECT_FALSE(f.fake->stat_req.WithHistogram);

  std::vector<RepairJob> jobs(2);
  jobs[1].Placement = 65535;
  // Two flags for two jobs: the client refuses a reply whose count differs from the request, as
  // the next test shows.
  f.fake->batch_resp.NewlyInserted = {true, false};
  EXPECT_EQ(f.client->PushBatch(kCtx, jobs).value(), (std::vector<bool>{true, false}));
  ASSERT_EQ(f.fake->batch_req.Jobs.size(), 2u);
  EXPECT_EQ(f.fake->batch_req.Jobs[1].Placement, 65535);
}

// Covers replies that are well formed as messages but do not match the question, or hold values
// that the queue types cannot take.
TEST(Client, RepliesThatDoNotFit) {
  Fixture f;
  std::vector<RepairJob> jobs(3);
  // One flag for three jobs cannot be matched to them, so the client must report an error instead
  // of a short list.
  f.fake->batch_resp.NewlyInserted = {true};
  auto r = f.client->PushBatch(kCtx, jobs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "could not push repair jobs: server answered 1 of 3 jobs");

  auto s = f.client->Stat(kCtx, 1, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "stat reply holds no statistics");
  // The same empty reply is an error for a single placement but a valid answer for all placements,
  // where it gives an empty list.
  EXPECT_TRUE(f.client->StatAll(kCtx, true).value().empty());

  // The bad job, with its 15-byte ID, sits between two good ones. This shows that conversion
  // carries on after a failure and keeps the order: positions 1 and 3 come back.
  f.fake->peek_resp.Jobs = {PJob(16, 1), PJob(15, 2), PJob(16, 3)};
  auto [got, err] = f.client->Peek(kCtx, 10, {}, {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID.Position, 1u);
  EXPECT_EQ(got[1].ID.Position, 3u);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("invalid repair job: ")) << err.Text();
  // A single failure stands on one line; the newline appears only as the separator between
  // several, which the next case provokes.
  EXPECT_EQ(err.Text().find('\n'), std::string::npos);
  f.fake->peek_resp.Jobs = {PJob(1, 1), PJob(2, 2)};
  auto two = f.client->Peek(kCtx, 10, {}, {});
  EXPECT_NE(two.second.Text().find("\ninvalid repair job: "), std::string::npos) << two.second.Text();
}

TEST(Client, Statistics) {
  internalpb::QueueStat m;
  // 0x1ffff is 131071; its low 16 bits are 0xffff, so the placement comes out as 65535.
  m.Placement = 0x1ffff;
  m.Count = 2;
  internalpb::QueueStatHistogram b;
  b.Count = 3;
  b.NumNormalizedHealthy = -52;
  b.ExemplarStreamId.assign(16, 0xab);
  b.ExemplarPosition = 7;
  m.Histogram = {b, b, b};
  // Without its ID, the middle bucket ends the histogram. The third bucket is valid but is dropped
  // with it, which leaves one bucket of three.
  m.Histogram[1].ExemplarStreamId.clear();
  QueueStat s = QueueStatFromProtobuf(m);
  EXPECT_EQ(s.Placement, 65535);
  ASSERT_EQ(s.Histogram.size(), 1u);
  EXPECT_EQ(s.Histogram[0].NumNormalizedHealthy, -52);
  EXPECT_EQ(s.Histogram[0].Exemplar.Position, 7u);
  EXPECT_FALSE(s.MinAttemptedAt);
}

// Pins which calls add a context message and which pass the error on as it came: Len and Truncate
// add nothing.
TEST(Client, ErrorWrapping) {
  Fixture f;
  f.fake->fail = errs::New("boom");
  EXPECT_EQ(f.client->Clean(kCtx, 1, {}).error().Text(), "could not clean jobs: boom");
  EXPECT_EQ(f.client->CleanAll(kCtx, {}).error().Text(), "could not clean all jobs: boom");
  // The boom in the result shows that even an empty batch is sent to the server and not answered
  // locally.
  EXPECT_EQ(f.client->PushBatch(kCtx, {}).error().Text(), "could not push repair jobs: boom");
  EXPECT_EQ(f.client->Peek(kCtx, 1, {}, {}).second.Text(), "could not peek repair jobs: boom");
  EXPECT_EQ(f.client->Len(kCtx, 1).error().Text(), "boom");
  EXPECT_EQ(f.client->Truncate(kCtx, 1).Text(), "boom");
  // An ended context replaces the call's error; a cancellation passes unchanged.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  // The fake still fails with boom here, so the text proves that the state of the context wins,
  // and that no prefix is added to it.
  EXPECT_EQ(f.client->Clean(ctx, 1, {}).error().Text(), "context canceled");
  // Now the context is live and the call itself reports the cancellation, which must remain
  // recognisable to errs::Is.
  f.fake->fail = context::Canceled();
  EXPECT_TRUE(errs::Is(f.client->Clean(kCtx, 1, {}).error(), context::Canceled()));
}

TEST(Client, ClosesOnce) {
  Fixture f;
  errs::Error a = f.client->Close();
  errs::Error b = f.client->Close();
  // Two explicit calls, one real close. The destructor of the client calls Close once more when
  // the fixture goes away, so repeated closing is the normal case.
  EXPECT_EQ(f.fake->conn->closes, 1);
  EXPECT_TRUE(a.SameAs(b));
  EXPECT_EQ(a.Text(), "closed once");
}

TEST(Client, Dialer) {
  // Null TLS options are enough, since the test reads settings and opens no connection.
  rpc::Dialer d = NewDialer(nullptr);
  EXPECT_EQ(d.DialTimeout, std::chrono::hours(1));
  ASSERT_TRUE(d.Pool);
  auto* h = dynamic_cast<rpc::HybridConnector*>(d.Connector.get());
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Candidates().empty());
  // The TCP connector has to be the first candidate for this cast to succeed, so the test also
  // pins its place in the list.
  auto* tcp = dynamic_cast<rpc::TCPConnector*>(h->Candidates()[0].connector.get());
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(tcp->SendVRELMuxHeader);
}

}  // namespace
}  // namespace workq
