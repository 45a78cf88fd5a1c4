/*
 * Runs the server against real clients over socket pairs: one end goes to an event loop, the other
 * to a client connection or, in one test, to hand-built frames. The fixture owns the mux, the
 * server, two loops and two workers, and its destructor ends every connection before it stops the
 * threads. Tests call methods of a small service whose results are easy to predict, then check
 * answers, errors, counters and how many connections remain. Waits on other threads are mostly
 * bounded by 20 seconds, so that a lost wake-up shows as a failed check.
 */
#include "vrel/vrelserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/net/net.h"
#include "satellite/internalpb/workqueue_vrel.h"
#include "testutil/workqstub/workqstub.h"
#include "testutil/vreltest/vreltest.h"
#include "vrel/vrelconn/conn.h"
#include "vrel/vrelmetadata/metadata.h"
#include "vrel/vrelmux/mux.h"

namespace vrelserver {
namespace {

using vreltest::BytesMessage;
using vrelwire::Kind;

// The receiver behind the test methods. The call count is atomic because methods run on loop and
// worker threads while the test's thread reads it.
struct Service {
  std::atomic<int> calls{0};
  std::string last_md;
};

// The method shape that registration accepts: three parameters, two results and a factory for the
// request message. The type name is only text here, quoted in registration errors.
vrel::MethodValue Unary() {
  return {.num_params = 3, .num_results = 2, .new_request = [] { return std::make_unique<BytesMessage>(); },
          .type_name = "func(*Service, context.Context, *Bytes) (*Bytes, error)"};
}

using Fn = std::function<errs::Result<std::unique_ptr<vrel::Message>>(Service&, const context::Context&, BytesMessage&)>;

// Wraps a plain function as a mux entry. The receiver must be registered as a Service*, because
// any_cast matches the exact type and throws on another. The call is counted before fn runs, so
// failing methods count too. A null fn is fine for entries that are only registered and never
// called.
vrel::MethodEntry Entry(std::string rpc, Fn fn) {
  return {.rpc = std::move(rpc),
          .encoding = &vreltest::Bytes(),
          .receiver =
              [fn](const std::any& srv, const context::Context& ctx, vrel::Message* in1, vrel::Stream*) {
                Service* s = std::any_cast<Service*>(srv);
                s->calls++;
                return fn(*s, ctx, *static_cast<BytesMessage*>(in1));
              },
          .method = Unary(),
          .ok = true};
}

// Lists the given entries. Raising extra_ makes NumMethods promise more than Method can give: the
// indexes past the end return a default entry, which lets a test drive registration into its
// invalid-method error.
class TestDescription : public vrel::Description {
 public:
  explicit TestDescription(std::vector<vrel::MethodEntry> entries) : entries_(std::move(entries)) {}
  int NumMethods() const override { return static_cast<int>(entries_.size()) + extra_; }
  vrel::MethodEntry Method(int i) const override {
    if (i < 0 || i >= static_cast<int>(entries_.size())) return {};
    return entries_[i];
  }
  int extra_ = 0;

 private:
  std::vector<vrel::MethodEntry> entries_;
};

TestDescription ServiceDescription() {
  return TestDescription({
      Entry("/test.Svc/Echo",
            [](Service&, const context::Context&, BytesMessage& in) -> errs::Result<std::unique_ptr<vrel::Message>> {
              return std::make_unique<BytesMessage>(in);
            }),
      Entry("/test.Svc/Fail",
            [](Service&, const context::Context&, BytesMessage&) -> errs::Result<std::unique_ptr<vrel::Message>> {
              return errs::Unexpected(errs::WithCode(errs::New("boom"), 7));
            }),
      Entry("/test.Svc/Empty",
            [](Service&, const context::Context&, BytesMessage&) -> errs::Result<std::unique_ptr<vrel::Message>> {
              // A null message without an error: the method succeeds but has no output to send.
              return std::unique_ptr<vrel::Message>();
            }),
      Entry("/test.Svc/Meta",
            [](Service&, const context::Context& ctx, BytesMessage&) -> errs::Result<std::unique_ptr<vrel::Message>> {
              // The metadata pointer is tested before use because a call made without metadata may
              // have none.
              const auto* md = vrelmetadata::Get(ctx);
              return std::make_unique<BytesMessage>(md && md->count("k") ? md->at("k") : "none");
            }),
  });
}

TEST(Mux, Registration) {
  Service svc;
  vrelmux::Mux mux;
  EXPECT_FALSE(mux.Register(&svc, TestDescription({})));

  TestDescription bad = ServiceDescription();
  // Four entries plus one extra: indexes 0 to 3 register, and index 4 gets the default entry that
  // is refused.
  bad.extra_ = 1;
  EXPECT_EQ(mux.Register(&svc, bad).Text(), "Description returned invalid method for index 4");
  EXPECT_TRUE(mux.Has("/test.Svc/Echo"));  // earlier methods stay registered
  EXPECT_FALSE(mux.Has("/test.svc/echo"));

  // The function may be null because registration fails before anything could call it. Four
  // parameters with one result is a shape the mux does not know.
  vrel::MethodEntry odd = Entry("/test.Svc/Odd", nullptr);
  odd.method = {.num_params = 4, .num_results = 1, .new_request = nullptr, .type_name = "func(a, b, c, d) error"};
  EXPECT_EQ(mux.Register(&svc, TestDescription({odd})).Text(), "unknown method type: func(a, b, c, d) error");
  vrel::MethodEntry noreq = Entry("/test.Svc/NoReq", nullptr);
  // Only the factory is taken away; the parameter and result counts stay valid, so the error is
  // about the input message and not the shape.
  noreq.method.new_request = nullptr;
  EXPECT_EQ(mux.Register(&svc, TestDescription({noreq})).Text(),
            "input argument not a vrel message: func(*Service, context.Context, *Bytes) (*Bytes, error)");
}

// Event loops and workers serving connections, with a server connection on one end of a socket
// pair on a loop and a client Conn on the other.
struct Fixture {
  explicit Fixture(Options opts = {}) : server(mux, std::move(opts)) {
    // The methods and the worker pool are set before the first connection is handed over, since
    // SetWorkers has to come before ServeOnLoop.
    EXPECT_FALSE(mux.Register(&svc, desc));
    EXPECT_FALSE(pool.Start(2));
    EXPECT_FALSE(workers.Start(2));
    server.SetWorkers(&workers);
    std::tie(loop_ctx, loop_cancel) = context::WithCancel(context::Background());
    auto sp = net::SocketPair();
    EXPECT_TRUE(sp);
    ServeOnLoop(pool.At(0), loop_ctx, std::move(sp->first));
    conn = std::make_unique<vrelconn::Conn>(std::shared_ptr<vrel::Transport>(std::move(sp->second)), vrelconn::Options{});
  }
  ~Fixture() {
    // The order matters. The client closes first, then the cancel ends whatever connections a test
    // left open, and the wait sees them gone. Only then do the pools stop: the workers must
    // outlive the connections, and the loops must still run to close them.
    EXPECT_FALSE(conn->Close());
    loop_cancel();
    WaitLoopConnsBounded();
    workers.Stop();
    pool.Stop();
  }
  // Hands one end of a connection to a loop, as the listening server's front does.
  void ServeOnLoop(loop::Loop& l, const context::Context& ctx, std::unique_ptr<net::FdConn> c) {
    std::promise<void> started;
    auto f = started.get_future();
    // The connection is move-only; holding it through a shared pointer keeps the posted closure
    // copyable.
    auto holder = std::make_shared<std::unique_ptr<net::FdConn>>(std::move(c));
    l.Post([&, holder, lp = &l, ctx] {
      // The descriptor is read in a statement of its own: inside the call below, the move could be
      // evaluated first and leave nothing to ask.
      int fd = (*holder)->Fd();
      server.ServeOnLoop(ctx, *lp, fd, std::move(*holder), std::make_unique<PlainCodec>());
      started.set_value();
    });
    // The closure refers to the promise on this stack frame, so it has to run before the function
    // returns. Waiting also means the connection has been handed over, which tests that read
    // LoopConns straight afterwards rely on.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  void WaitLoopConnsBounded() {
    auto f = std::async(std::launch::async, [this] { server.WaitLoopConns(); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  errs::Error Call(std::string_view rpc, std::string in, std::string* out, const context::Context& ctx = {}) {
    return CallOn(*conn, rpc, std::move(in), out, ctx);
  }
  // Static, so that threads can call on clients of their own. The output is copied even when the
  // call fails, so callers check the error first.
  static errs::Error CallOn(vrelconn::Conn& c, std::string_view rpc, std::string in, std::string* out,
                            const context::Context& ctx = {}) {
    BytesMessage req(std::move(in)), resp;
    errs::Error err = c.Invoke(ctx, rpc, vreltest::Bytes(), req, resp);
    if (out) *out = resp.Text();
    return err;
  }

  Service svc;
  TestDescription desc = ServiceDescription();
  vrelmux::Mux mux;
  Server server;
  loop::Pool pool;
  loop::WorkerPool workers;
  context::Context loop_ctx;
  context::CancelFunc loop_cancel;
  std::unique_ptr<vrelconn::Conn> conn;
};

// Covers each way a call can end, all on the fixture's one connection, so every later success also
// shows that the failure before it left the connection usable.
TEST(LoopServer, CallsErrorsAndUnknownNames) {
  Fixture f;
  std::string out;
  ASSERT_FALSE(f.Call("/test.Svc/Echo", "hello", &out));
  EXPECT_EQ(out, "hello");

  errs::Error err = f.Call("/test.Svc/Fail", "x", nullptr);
  EXPECT_EQ(err.Text(), "boom");
  // The numeric code travels with the error text, while the unknown name below yields an error
  // with no code.
  EXPECT_EQ(errs::FindCode(err), 7u);

  err = f.Call("/test.Svc/Nope", "x", nullptr);
  EXPECT_EQ(err.Text(), "protocol error: unknown rpc: \"/test.Svc/Nope\"");
  EXPECT_FALSE(errs::FindCode(err).has_value());

  // The connection still serves.
  ASSERT_FALSE(f.Call("/test.Svc/Echo", std::string(100000, 'z'), &out));
  EXPECT_EQ(out.size(), 100000u);

  // An empty output sends only the close: the client sees the end of the stream.
  err = f.Call("/test.Svc/Empty", "x", nullptr);
  EXPECT_TRUE(errs::Is(err, errs::Eof())) << err.Text();
  ASSERT_FALSE(f.Call("/test.Svc/Echo", "again", &out));
  // Three Echo calls, one Fail and one Empty make 5. The unknown name is refused by the mux and
  // never reaches an entry, so it is not counted.
  EXPECT_EQ(f.svc.calls, 5);
}

TEST(LoopServer, MetadataReachesTheMethod) {
  Fixture f;
  std::string out;
  ASSERT_FALSE(f.Call("/test.Svc/Meta", "", &out));
  EXPECT_EQ(out, "none");
  // Only this second call's context carries the pair, so the value in the answer must have crossed
  // the connection with the call.
  context::Context ctx = vrelmetadata::Add(context::Background(), "k", "v1");
  ASSERT_FALSE(f.Call("/test.Svc/Meta", "", &out, ctx));
  EXPECT_EQ(out, "v1");
}

TEST(LoopServer, ConcurrentCallersShareOneConnection) {
  Fixture f;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each input is unique, for example 2007 for thread 2 and round 7, so an answer delivered
        // to the wrong caller fails the comparison. Four threads with 50 calls each give the 200
        // expected below.
        std::string in = std::to_string(t * 1000 + i), out;
        if (!f.Call("/test.Svc/Echo", in, &out) && out == in) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 200);
}

TEST(LoopServer, StatsOnlyForKnownNames) {
  Options opts;
  opts.CollectStats = true;
  // The hook needs the fixture's mux, but the options must exist before the fixture does. It
  // therefore captures the pointer variable by reference, and the variable is set before the first
  // call makes the server use the hook.
  Fixture* fp = nullptr;
  opts.KnownRPC = [&fp](std::string_view rpc) { return fp->mux.Has(rpc); };
  Fixture f(opts);
  fp = &f;
  std::string out;
  ASSERT_FALSE(f.Call("/test.Svc/Echo", "abc", &out));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.Call("/invented/" + std::to_string(i), "x", nullptr));
  auto stats = f.server.Stats();
  // The five invented names add to the shared record, which Stats does not return, so only Echo is
  // listed. Its one call carried the three bytes of "abc" each way.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats["/test.Svc/Echo"].Read, 3u);
  EXPECT_EQ(stats["/test.Svc/Echo"].Written, 3u);
}

// Callers on several threads meet names already counted and names new to the server at once:
// each name gets one record and no call goes uncounted.
TEST(LoopServer, StatsFromConcurrentCalls) {
  // KnownRPC stays unset, so new names get records of their own up to kMaxStatsNames, and the
  // invented ones show up in the map here.
  Options opts;
  opts.CollectStats = true;
  Fixture f(opts);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&f, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string out;
        EXPECT_FALSE(f.Call("/test.Svc/Echo", "abc", &out));
        // Adding t shifts the sequence per thread: at i = 0 the threads ask for names 0, 1, 2 and
        // 0, so new names and repeated ones meet early on.
        EXPECT_TRUE(f.Call("/invented/" + std::to_string((t + i) % 3), "x", nullptr));
      }
    });
  }
  for (auto& t : ts) t.join();
  auto stats = f.server.Stats();
  // Echo and the three invented names make 4 records. Echo read 3 bytes in each of 4 * 25 calls,
  // 300 in all; a lost update or a duplicate record would leave it short.
  EXPECT_EQ(stats.size(), 4u);
  EXPECT_EQ(stats["/test.Svc/Echo"].Read, uint64_t{3 * kThreads * kEach});
}

// Many connections on a few loops, each with callers on several threads; ending the context
// ends every connection, and the server's wait for them returns.
TEST(LoopServer, ManyConnectionsOnSocketpairs) {
  Fixture f;
  constexpr int kConns = 150;
  std::vector<std::unique_ptr<vrelconn::Conn>> clients;
  for (int i = 0; i < kConns; ++i) {
    auto sp = net::SocketPair();
    ASSERT_TRUE(sp);
    f.ServeOnLoop(f.pool.At(static_cast<size_t>(i) % f.pool.Size()), f.loop_ctx, std::move(sp->first));
    clients.push_back(
        std::make_unique<vrelconn::Conn>(std::shared_ptr<vrel::Transport>(std::move(sp->second)), vrelconn::Options{}));
  }
  // The extra one is the connection the fixture opened for itself.
  EXPECT_EQ(f.server.LoopConns(), static_cast<size_t>(kConns) + 1);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        // Caller t takes connections t, t + 6, t + 12 and so on, 25 of the 150, so the six threads
        // together reach every connection once a round and 600 times over four rounds.
        for (int i = t; i < kConns; i += 6) {
          // The text names the connection and the round, so an answer from another connection or
          // an earlier round does not match.
          std::string in = fmt::format("{}/{}", i, round), out;
          if (!Fixture::CallOn(*clients[i], "/test.Svc/Echo", in, &out) && out == in) ok++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kConns * 4);
  // A failed call does not end its connection.
  EXPECT_EQ(Fixture::CallOn(*clients[0], "/test.Svc/Fail", "", nullptr).Text(), "boom");
  std::string out;
  ASSERT_FALSE(Fixture::CallOn(*clients[0], "/test.Svc/Echo", "still", &out));
  EXPECT_EQ(out, "still");

  f.loop_cancel();
  f.WaitLoopConnsBounded();
  EXPECT_EQ(f.server.LoopConns(), 0u);
  // The server's side is gone, so this call must fail. The timeout keeps the test from hanging
  // should the client not notice.
  auto [bounded, stop] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
  EXPECT_TRUE(Fixture::CallOn(*clients[1], "/test.Svc/Echo", "gone", nullptr, bounded));
  stop();
}

// A method that runs long runs on a worker, not on the loop; the peer's cancel reaches its
// context at once, and the loop serves other connections meanwhile.
TEST(LoopServer, LongCallOnAWorkerSeesTheCancel) {
  // Declared before the fixture so that it outlives the workers, which write to it. The on_loop
  // flag starts as true, so the later check passes only if the handler really ran and cleared it.
  struct Held {
    std::atomic<bool> on_loop{true}, ended_by_ctx{false}, entered{false};
  } held;
  Options opts;
  opts.RunsLong = [](std::string_view rpc) { return rpc == "/test.Svc/Hold"; };
  Fixture f(opts);
  TestDescription hold({Entry("/test.Svc/Hold",
                              [&](Service&, const context::Context& ctx, BytesMessage&) -> errs::Result<std::unique_ptr<vrel::Message>> {
                                // Both loops of the fixture's pool are checked, so false means the
                                // handler is on neither.
                                held.on_loop = f.pool.At(0).InLoopThread() || f.pool.At(1).InLoopThread();
                                held.entered = true;
                                // Holds the worker until its context ends. If the cancel never
                                // arrives the wait gives up after 20 seconds, and the test fails
                                // instead of blocking teardown.
                                held.ended_by_ctx = ctx.WaitFor(std::chrono::seconds(20));
                                return std::make_unique<BytesMessage>("late");
                              })});
  ASSERT_FALSE(f.mux.Register(&f.svc, hold));
  auto [cctx, cancel] = context::WithCancel(context::Background());
  errs::Error call_err;
  std::thread caller([&, cctx = cctx] { call_err = f.Call("/test.Svc/Hold", "", nullptr, cctx); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!held.entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(held.entered);
  EXPECT_FALSE(held.on_loop);
  // Another connection on the same loop is served while the call is held.
  auto sp = net::SocketPair();
  ASSERT_TRUE(sp);
  f.ServeOnLoop(f.pool.At(0), f.loop_ctx, std::move(sp->first));
  vrelconn::Conn other(std::shared_ptr<vrel::Transport>(std::move(sp->second)), vrelconn::Options{});
  std::string out;
  ASSERT_FALSE(Fixture::CallOn(other, "/test.Svc/Echo", "meanwhile", &out));
  EXPECT_EQ(out, "meanwhile");
  cancel();
  caller.join();
  // The caller's thread wrote the error, and reading it is free of a race only because the join
  // came first.
  EXPECT_TRUE(errs::Is(call_err, context::Canceled())) << call_err.Text();
  // The client's call may return on the cancel before the worker has woken and stored its flag, so
  // the flag is polled up to the same deadline.
  while (held.entered && !held.ended_by_ctx && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(held.ended_by_ctx);
}

// Two calls pipelined on one connection by a raw peer are answered in order; the peer's close
// then ends the connection.
TEST(LoopServer, PipelinedCallsInOrder) {
  std::promise<errs::Error> ended;
  std::atomic<bool> logged{false};
  Options opts;
  // Only the raw connection ends before the fixture does.
  opts.Log = [&](const errs::Error& err) {
    // Only the first end is recorded. The fixture's own connection ends during teardown and may
    // report here as well, and setting a promise twice throws.
    if (!logged.exchange(true)) ended.set_value(err);
  };
  Fixture f(opts);
  auto sp = net::SocketPair();
  ASSERT_TRUE(sp);
  f.ServeOnLoop(f.pool.At(1), f.loop_ctx, std::move(sp->first));

  std::vector<uint8_t> out;
  // Appends one whole packet as a single frame marked done. Each call uses its own stream number,
  // with message numbers 1, 2 and 3 for the invoke, the request and the close of the sending side.
  auto frame = [&](Kind k, uint64_t s, uint64_t m, std::string_view d) {
    std::vector<uint8_t> data(d.begin(), d.end());
    vrelwire::AppendFrame(out, {.Data = data, .Id = {s, m}, .kind = k, .Done = true});
  };
  for (uint64_t s : {1, 2}) {
    frame(Kind::Invoke, s, 1, "/test.Svc/Echo");
    frame(Kind::Message, s, 2, s == 1 ? "first" : "second");
    frame(Kind::CloseSend, s, 3, "");
  }
  // All six packets go out in one write, before any answer is read, so the second call does not
  // wait for the first one's result.
  ASSERT_TRUE(sp->second->Write(out));

  // Lets the wire reader pull from the socket. It only refers to the connection, which stays owned
  // by the pair and is closed later through it.
  class Src : public vrelwire::Source {
   public:
    explicit Src(net::FdConn& c) : c_(c) {}
    errs::Result<size_t> Read(std::span<uint8_t> b) override { return c_.Read(b); }
    net::FdConn& c_;
  } src(*sp->second);
  vrelwire::Reader rd(src, {});
  std::vector<std::string> got;
  // Each call is answered by two packets, a message and the close of the sending side, so two
  // calls give four. Reading more would block, as the server has nothing else to send.
  while (got.size() < 4) {
    auto p = rd.ReadPacket();
    ASSERT_TRUE(p) << p.error().Text();
    got.push_back(fmt::format("{}:{}:{}", p->Id.Stream, vrelwire::KindString(p->kind),
                              std::string(p->Data.begin(), p->Data.end())));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1:Message:first", "1:CloseSend:", "2:Message:second", "2:CloseSend:"}));
  EXPECT_FALSE(sp->second->Close());
  // Taking the future after the close is fine: the promise keeps the value even if the loop has
  // already set it.
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  errs::Error err = done.get();
  EXPECT_TRUE(errs::Is(err, errs::Eof())) << err.Text();
}

// An idle connection whose peer goes away leaves the server at once, with nobody calling on it.
TEST(LoopServer, IdlePeerCloseEndsTheConnection) {
  Fixture f;
  auto sp = net::SocketPair();
  ASSERT_TRUE(sp);
  f.ServeOnLoop(f.pool.At(1), f.loop_ctx, std::move(sp->first));
  // The fixture's connection and this one.
  EXPECT_EQ(f.server.LoopConns(), 2u);
  EXPECT_FALSE(sp->second->Close());
  // The loop notices the close in its own time, so the count is polled. WaitLoopConns would not do
  // here, since the fixture's connection stays open and it would keep waiting.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (f.server.LoopConns() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(f.server.LoopConns(), 1u);
  std::string out;
  // The connection that remains is still served.
  ASSERT_FALSE(f.Call("/test.Svc/Echo", "other", &out));
  EXPECT_EQ(out, "other");
}

// The job queue service registered through its own registration function.
TEST(LoopServer, JobQueueServiceThroughTheRouter) {
  Fixture f;
  ASSERT_FALSE(internalpb::VRELRegisterWorkQueue(f.mux, std::make_shared<workqstub::StubWorkQueue>(3)));
  EXPECT_TRUE(f.mux.Has("/workqueue.WorkQueue/Push"));
  EXPECT_TRUE(f.mux.Has("/workqueue.WorkQueue/TestingSetUpdatedTime"));
  vrelconn::Conn& conn = *f.conn;
  const auto& enc = internalpb::vrelEncoding_File_workqueue_proto::Get();
  internalpb::WorkQueueLengthRequest lreq;
  lreq.Placement = 4;
  internalpb::WorkQueueLengthResponse lresp;
  ASSERT_FALSE(conn.Invoke({}, "/workqueue.WorkQueue/Len", enc, lreq, lresp));
  EXPECT_EQ(lresp.RepairLength, 40);
  internalpb::WorkQueuePopRequest preq;
  internalpb::WorkQueuePopResponse presp;
  ASSERT_FALSE(conn.Invoke({}, "/workqueue.WorkQueue/Pop", enc, preq, presp));
  // The stub was built with 3, and Pop returns that many jobs.
  EXPECT_EQ(presp.Jobs.size(), 3u);
  internalpb::WorkQueueTrimRequest treq;
  internalpb::WorkQueueTrimResponse tresp;
  errs::Error err = conn.Invoke({}, "/workqueue.WorkQueue/Trim", enc, treq, tresp);
  // An error from the service reaches the client with its text and code, and the connection goes
  // on to take the next call.
  EXPECT_EQ(err.Text(), "unimplemented");
  EXPECT_EQ(errs::FindCode(err), 12u);
  // Names are matched by case: "Len" was served above, "len" is unknown.
  err = conn.Invoke({}, "/workqueue.WorkQueue/len", enc, lreq, lresp);
  EXPECT_EQ(err.Text(), "protocol error: unknown rpc: \"/workqueue.WorkQueue/len\"");
}

}  // namespace
}  // namespace vrelserver
