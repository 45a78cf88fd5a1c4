#include "vrel/vrelserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

struct Service {
  std::atomic<int> calls{0};
  std::string last_md;
};

vrel::MethodValue Unary() {
  return {.num_params = 3, .num_results = 2, .new_request = [] { return std::make_unique<BytesMessage>(); },
          .type_name = "func(*Service, context.Context, *Bytes) (*Bytes, error)"};
}

using Fn = std::function<errs::Result<std::unique_ptr<vrel::Message>>(Service&, const context::Context&, BytesMessage&)>;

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
              return std::unique_ptr<vrel::Message>();
            }),
      Entry("/test.Svc/Meta",
            [](Service&, const context::Context& ctx, BytesMessage&) -> errs::Result<std::unique_ptr<vrel::Message>> {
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
  bad.extra_ = 1;
  EXPECT_EQ(mux.Register(&svc, bad).Text(), "Description returned invalid method for index 4");
  EXPECT_TRUE(mux.Has("/test.Svc/Echo"));  // earlier methods stay registered
  EXPECT_FALSE(mux.Has("/test.svc/echo"));

  vrel::MethodEntry odd = Entry("/test.Svc/Odd", nullptr);
  odd.method = {.num_params = 4, .num_results = 1, .new_request = nullptr, .type_name = "func(a, b, c, d) error"};
  EXPECT_EQ(mux.Register(&svc, TestDescription({odd})).Text(), "unknown method type: func(a, b, c, d) error");
  vrel::MethodEntry noreq = Entry("/test.Svc/NoReq", nullptr);
  noreq.method.new_request = nullptr;
  EXPECT_EQ(mux.Register(&svc, TestDescription({noreq})).Text(),
            "input argument not a vrel message: func(*Service, context.Context, *Bytes) (*Bytes, error)");
}

// A server connection on one end of a socket pair and a client Conn on the other.
struct Fixture {
  explicit Fixture(Options opts = {}) : server(mux, std::move(opts)) {
    EXPECT_FALSE(mux.Register(&svc, desc));
    auto sp = net::SocketPair();
    EXPECT_TRUE(sp);
    std::shared_ptr<vrel::Transport> st(std::move(sp->first));
    serving = std::thread([this, st] { serve_err = server.ServeOne(context::Background(), st); });
    conn = std::make_unique<vrelconn::Conn>(std::shared_ptr<vrel::Transport>(std::move(sp->second)), vrelconn::Options{});
  }
  ~Fixture() {
    conn->Close();
    serving.join();
  }
  errs::Error Call(std::string_view rpc, std::string in, std::string* out, const context::Context& ctx = {}) {
    BytesMessage req(std::move(in)), resp;
    errs::Error err = conn->Invoke(ctx, rpc, vreltest::Bytes(), req, resp);
    if (out) *out = resp.Text();
    return err;
  }

  Service svc;
  TestDescription desc = ServiceDescription();
  vrelmux::Mux mux;
  Server server;
  std::thread serving;
  errs::Error serve_err;
  std::unique_ptr<vrelconn::Conn> conn;
};

TEST(Server, CallsErrorsAndUnknownNames) {
  Fixture f;
  std::string out;
  ASSERT_FALSE(f.Call("/test.Svc/Echo", "hello", &out));
  EXPECT_EQ(out, "hello");

  errs::Error err = f.Call("/test.Svc/Fail", "x", nullptr);
  EXPECT_EQ(err.Text(), "boom");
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
  EXPECT_EQ(f.svc.calls, 5);
}

TEST(Server, MetadataReachesTheMethod) {
  Fixture f;
  std::string out;
  ASSERT_FALSE(f.Call("/test.Svc/Meta", "", &out));
  EXPECT_EQ(out, "none");
  context::Context ctx = vrelmetadata::Add(context::Background(), "k", "v1");
  ASSERT_FALSE(f.Call("/test.Svc/Meta", "", &out, ctx));
  EXPECT_EQ(out, "v1");
}

TEST(Server, ConcurrentCallersShareOneConnection) {
  Fixture f;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string in = std::to_string(t * 1000 + i), out;
        if (!f.Call("/test.Svc/Echo", in, &out) && out == in) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 200);
}

TEST(Server, StatsOnlyForKnownNames) {
  Options opts;
  opts.CollectStats = true;
  Fixture* fp = nullptr;
  opts.KnownRPC = [&fp](std::string_view rpc) { return fp->mux.Has(rpc); };
  Fixture f(opts);
  fp = &f;
  std::string out;
  ASSERT_FALSE(f.Call("/test.Svc/Echo", "abc", &out));
  for (int i = 0; i < 5; ++i) f.Call("/invented/" + std::to_string(i), "x", nullptr);
  auto stats = f.server.Stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats["/test.Svc/Echo"].Read, 3u);
  EXPECT_EQ(stats["/test.Svc/Echo"].Written, 3u);
}

// Two calls pipelined on one connection by a raw peer are answered in order.
TEST(Server, PipelinedCallsInOrder) {
  Service svc;
  TestDescription desc = ServiceDescription();
  vrelmux::Mux mux;
  ASSERT_FALSE(mux.Register(&svc, desc));
  Server server(mux, {});
  auto sp = net::SocketPair();
  ASSERT_TRUE(sp);
  std::shared_ptr<vrel::Transport> st(std::move(sp->first));
  errs::Error serve_err;
  std::thread serving([&] { serve_err = server.ServeOne(context::Background(), st); });

  std::vector<uint8_t> out;
  auto frame = [&](Kind k, uint64_t s, uint64_t m, std::string_view d) {
    std::vector<uint8_t> data(d.begin(), d.end());
    vrelwire::AppendFrame(out, {.Data = data, .Id = {s, m}, .kind = k, .Done = true});
  };
  for (uint64_t s : {1, 2}) {
    frame(Kind::Invoke, s, 1, "/test.Svc/Echo");
    frame(Kind::Message, s, 2, s == 1 ? "first" : "second");
    frame(Kind::CloseSend, s, 3, "");
  }
  ASSERT_TRUE(sp->second->Write(out));

  class Src : public vrelwire::Source {
   public:
    explicit Src(net::FdConn& c) : c_(c) {}
    errs::Result<size_t> Read(std::span<uint8_t> b) override { return c_.Read(b); }
    net::FdConn& c_;
  } src(*sp->second);
  vrelwire::Reader rd(src, {});
  std::vector<std::string> got;
  while (got.size() < 4) {
    auto p = rd.ReadPacket();
    ASSERT_TRUE(p) << p.error().Text();
    got.push_back(fmt::format("{}:{}:{}", p->Id.Stream, vrelwire::KindString(p->kind),
                              std::string(p->Data.begin(), p->Data.end())));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1:Message:first", "1:CloseSend:", "2:Message:second", "2:CloseSend:"}));
  sp->second->Close();
  serving.join();
  // The peer's close ends the connection; it may land while the last CloseSend is still on its
  // way out, which then reports the cancellation instead.
  EXPECT_TRUE(errs::Is(serve_err, errs::Eof()) || errs::Is(serve_err, context::Canceled())) << serve_err.Text();
}

TEST(Server, ServeEndsWithItsContext) {
  Service svc;
  TestDescription desc = ServiceDescription();
  vrelmux::Mux mux;
  ASSERT_FALSE(mux.Register(&svc, desc));
  Server server(mux, {});
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  errs::Error serve_err = errs::New("not returned");
  std::atomic<bool> returned{false};
  std::thread serving([&, ctx = ctx] {
    serve_err = server.Serve(ctx, **ln);
    returned = true;
  });
  auto c = net::Dial(context::Background(), "tcp", (*ln)->Addr());
  ASSERT_TRUE(c);
  vrelconn::Conn conn(std::shared_ptr<vrel::Transport>(std::move(*c)), {});
  BytesMessage req("hi"), resp;
  ASSERT_FALSE(conn.Invoke(context::Background(), "/test.Svc/Echo", vreltest::Bytes(), req, resp));
  EXPECT_EQ(resp.Text(), "hi");
  cancel();
  serving.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(serve_err) << serve_err.Text();
  // The server ended the connection; an idle client sees it when it looks.
  for (int i = 0; i < 2000 && !conn.IsClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(conn.Closed().IsSet());
  EXPECT_TRUE(conn.Invoke(context::Background(), "/test.Svc/Echo", vreltest::Bytes(), req, resp));
}

// A listener that fails with a temporary error, then waits for close.
class FlakyListener : public net::Listener {
 public:
  errs::Result<std::unique_ptr<net::Conn>> Accept(const context::Context& ctx) override {
    if (accepts_++ == 0) return errs::Unexpected(net::Temporary(errs::New("accept: too many open files")));
    ctx.Wait();
    return errs::Unexpected(net::ErrClosed());
  }
  errs::Error Close() override { return {}; }
  std::string Addr() const override { return "flaky"; }
  std::atomic<int> accepts_{0};
};

TEST(Server, TemporaryAcceptErrorThenCancelReturnsAtOnce) {
  Service svc;
  vrelmux::Mux mux;
  std::atomic<int> logged{0};
  Options opts;
  opts.Log = [&](const errs::Error&) { ++logged; };
  Server server(mux, opts);
  FlakyListener lis;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (logged == 0) std::this_thread::yield();
    cancel();
  });
  EXPECT_FALSE(server.Serve(ctx, lis));
  canceller.join();
  EXPECT_EQ(lis.accepts_, 1);  // the retry never happened: the wait ended with the context
}

TEST(Server, OtherAcceptErrorIsReturned) {
  class Broken : public net::Listener {
   public:
    errs::Result<std::unique_ptr<net::Conn>> Accept(const context::Context&) override {
      return errs::Unexpected(errs::New("listener closed"));
    }
    errs::Error Close() override { return {}; }
    std::string Addr() const override { return "broken"; }
  } lis;
  vrelmux::Mux mux;
  Server server(mux, {});
  EXPECT_EQ(server.Serve(context::Background(), lis).Text(), "listener closed");
}

// The job queue service registered through its own registration function.
TEST(Server, JobQueueServiceThroughTheRouter) {
  vrelmux::Mux mux;
  ASSERT_FALSE(internalpb::VRELRegisterWorkQueue(mux, std::make_shared<workqstub::StubWorkQueue>(3)));
  EXPECT_TRUE(mux.Has("/workqueue.WorkQueue/Push"));
  EXPECT_TRUE(mux.Has("/workqueue.WorkQueue/TestingSetUpdatedTime"));
  Server server(mux, {});
  auto sp = net::SocketPair();
  ASSERT_TRUE(sp);
  std::shared_ptr<vrel::Transport> st(std::move(sp->first));
  std::thread serving([&] { server.ServeOne(context::Background(), st); });
  {
    vrelconn::Conn conn(std::shared_ptr<vrel::Transport>(std::move(sp->second)), {});
    const auto& enc = internalpb::vrelEncoding_File_workqueue_proto::Get();
    internalpb::WorkQueueLengthRequest lreq;
    lreq.Placement = 4;
    internalpb::WorkQueueLengthResponse lresp;
    ASSERT_FALSE(conn.Invoke({}, "/workqueue.WorkQueue/Len", enc, lreq, lresp));
    EXPECT_EQ(lresp.RepairLength, 40);
    internalpb::WorkQueuePopRequest preq;
    internalpb::WorkQueuePopResponse presp;
    ASSERT_FALSE(conn.Invoke({}, "/workqueue.WorkQueue/Pop", enc, preq, presp));
    EXPECT_EQ(presp.Jobs.size(), 3u);
    internalpb::WorkQueueTrimRequest treq;
    internalpb::WorkQueueTrimResponse tresp;
    errs::Error err = conn.Invoke({}, "/workqueue.WorkQueue/Trim", enc, treq, tresp);
    EXPECT_EQ(err.Text(), "unimplemented");
    EXPECT_EQ(errs::FindCode(err), 12u);
    err = conn.Invoke({}, "/workqueue.WorkQueue/len", enc, lreq, lresp);
    EXPECT_EQ(err.Text(), "protocol error: unknown rpc: \"/workqueue.WorkQueue/len\"");
    conn.Close();
  }
  serving.join();
}

}  // namespace
}  // namespace vrelserver
