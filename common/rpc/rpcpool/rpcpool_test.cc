#include "common/rpc/rpcpool/rpcpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/metrics/metrics.h"

namespace rpcpool {
namespace {

struct Msg : vrel::Message {};

class FakeEncoding : public vrel::Encoding {
 public:
  errs::Result<std::vector<uint8_t>> Marshal(const vrel::Message&) const override { return std::vector<uint8_t>{}; }
  errs::Error Unmarshal(std::span<const uint8_t>, vrel::Message&) const override { return {}; }
};

class FakeRaw : public RawConn {
 public:
  explicit FakeRaw(int id) : id(id) {}
  errs::Error Close() override {
    closes++;
    closed = true;
    return {};
  }
  bool IsClosed() const override { return closed; }
  bool IsUnblocked() const override { return true; }
  errs::Error Invoke(const context::Context&, std::string_view, const vrel::Encoding&, const vrel::Message&,
                     vrel::Message&) override {
    calls++;
    return fail_calls ? errs::New("call failed") : errs::Error();
  }
  // Streams end when the test ends them (End), or never with stream_ctx set to Background.
  errs::Result<std::shared_ptr<vrel::Stream>> NewStream(const context::Context&, std::string_view,
                                                        const vrel::Encoding&) override {
    if (!streams) return errs::Unexpected(errs::New("no streams"));
    if (stream_ctx) return std::shared_ptr<vrel::Stream>(std::make_shared<FakeStream>(*stream_ctx));
    auto [ctx, cancel] = context::WithCancel(context::Background());
    ends.push_back(cancel);
    return std::shared_ptr<vrel::Stream>(std::make_shared<FakeStream>(ctx));
  }
  void End() {
    for (auto& c : ends) c();
  }
  struct FakeStream : vrel::Stream {
    explicit FakeStream(context::Context c) : ctx(std::move(c)) {}
    errs::Error Close() override { return {}; }
    errs::Error CloseSend() override { return {}; }
    context::Context Context() const override { return ctx; }
    errs::Error MsgRecv(vrel::Message&, const vrel::Encoding&) override { return {}; }
    errs::Error MsgSend(const vrel::Message&, const vrel::Encoding&) override { return {}; }
    context::Context ctx;
  };
  bool streams = false;
  std::optional<context::Context> stream_ctx;
  std::vector<context::CancelFunc> ends;
  int id;
  std::atomic<int> closes{0}, calls{0};
  std::atomic<bool> closed{false};
  bool fail_calls = false;
};

struct Dialer {
  std::vector<std::shared_ptr<FakeRaw>> made;
  errs::Error fail;
  bool streams = false;
  std::optional<context::Context> stream_ctx;
  DialFunc Func() {
    return [this](const context::Context&) -> errs::Result<DialResult> {
      if (fail) return errs::Unexpected(fail);
      made.push_back(std::make_shared<FakeRaw>(static_cast<int>(made.size()) + 1));
      made.back()->streams = streams;
      made.back()->stream_ctx = stream_ctx;
      tls::ConnectionState st;
      st.cipher_suite = "c" + std::to_string(made.size());
      return DialResult{made.back(), st};
    };
  }
};

const FakeEncoding kEnc;

errs::Error Call(Conn& c) {
  Msg in, out;
  return c.Invoke(context::Background(), "/x", kEnc, in, out);
}

TEST(Pool, HandlesReuseConnectionsOfTheirKey) {
  auto clock = std::make_shared<rpccache::FakeClock>();
  auto pool = New(Options{100, 5, std::chrono::minutes(2), rpccache::Duration(0), ""}, clock);
  Dialer d;
  auto h1 = pool->Get(context::Background(), "node:a", nullptr, d.Func()).value();
  EXPECT_TRUE(d.made.empty());  // lazy
  EXPECT_FALSE(h1->State());
  ASSERT_FALSE(Call(*h1));
  ASSERT_FALSE(Call(*h1));
  EXPECT_EQ(d.made.size(), 1u);
  EXPECT_EQ(h1->State()->cipher_suite, "c1");
  // Closing a handle of a shared pool leaves its connection cached for the next handle.
  EXPECT_FALSE(h1->Close());
  EXPECT_FALSE(h1->Close());
  EXPECT_EQ(Call(*h1).Text(), "connection closed");
  auto h2 = pool->Get(context::Background(), "node:a", nullptr, d.Func()).value();
  ASSERT_FALSE(Call(*h2));
  EXPECT_EQ(d.made.size(), 1u);
  EXPECT_EQ(d.made[0]->calls.load(), 3);

  // Same key string, other TLS options: never shared.
  int other_opts = 0;
  auto h3 = pool->Get(context::Background(), "node:a", reinterpret_cast<const tlsopts::Options*>(&other_opts), d.Func()).value();
  ASSERT_FALSE(Call(*h3));
  EXPECT_EQ(d.made.size(), 2u);

  // Idle for longer than the expiry: closed, and the next call dials.
  clock->Advance(std::chrono::minutes(3));
  EXPECT_EQ(d.made[0]->closes.load(), 1);
  ASSERT_FALSE(Call(*h2));
  EXPECT_EQ(d.made.size(), 3u);
  EXPECT_EQ(h2->State()->cipher_suite, "c1");  // the first state is kept
  EXPECT_FALSE(pool->Close());
  EXPECT_EQ(d.made[2]->closes.load(), 1);
}

TEST(Pool, FailuresAndStaleness) {
  auto clock = std::make_shared<rpccache::FakeClock>();
  auto pool = New(Options{0, 0, rpccache::Duration(0), std::chrono::minutes(10), "p"}, clock);
  Dialer d;
  auto h = pool->Get(context::Background(), "k", nullptr, d.Func()).value();
  d.fail = errs::New("dial refused");
  EXPECT_EQ(Call(*h).Text(), "dial refused");
  EXPECT_EQ(pool->Cached(), 0u);
  d.fail = errs::Error();
  ASSERT_FALSE(Call(*h));
  // A failed call still gives the connection back.
  d.made[0]->fail_calls = true;
  EXPECT_EQ(Call(*h).Text(), "call failed");
  EXPECT_EQ(pool->Cached(), 1u);
  d.made[0]->fail_calls = false;
  // Older than the maximum lifetime: stale on the next take.
  clock->Advance(std::chrono::minutes(11));
  ASSERT_FALSE(Call(*h));
  EXPECT_EQ(d.made.size(), 2u);
  EXPECT_EQ(d.made[0]->closes.load(), 1);
  // A connection that ended is not handed out again.
  d.made[1]->closed = true;
  ASSERT_FALSE(Call(*h));
  EXPECT_EQ(d.made.size(), 3u);
  EXPECT_FALSE(pool->Close());
}

TEST(Pool, PrivatePoolAndForceDial) {
  Dialer d;
  auto h = Get(nullptr, WithForceDial(context::Background()), "k", nullptr, d.Func()).value();
  EXPECT_EQ(d.made.size(), 1u);
  EXPECT_TRUE(h->State());
  EXPECT_FALSE(h->ForceState(context::Background()));  // has a state: nothing dialled
  ASSERT_FALSE(Call(*h));
  EXPECT_EQ(d.made.size(), 1u);
  EXPECT_FALSE(h->Close());  // closes the private pool and its connection
  EXPECT_EQ(d.made[0]->closes.load(), 1);

  d.fail = errs::New("nope");
  auto bad = Get(nullptr, WithForceDial(context::Background()), "k", nullptr, d.Func());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nope");
}

// Two calls at once on one handle take two connections; both come back to the cache.
TEST(Pool, ConcurrentCallsTakeTheirOwnConnections) {
  auto pool = New(Options{10, 5, rpccache::Duration(0), rpccache::Duration(0), ""});
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::vector<std::shared_ptr<FakeRaw>> made;
  class Blocking : public FakeRaw {
   public:
    Blocking(int id, std::mutex& mu, std::condition_variable& cv, int& inside) : FakeRaw(id), mu_(mu), cv_(cv), inside_(inside) {}
    errs::Error Invoke(const context::Context& ctx, std::string_view r, const vrel::Encoding& e, const vrel::Message& in,
                       vrel::Message& out) override {
      std::unique_lock lock(mu_);
      inside_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return inside_ >= 2; });
      return FakeRaw::Invoke(ctx, r, e, in, out);
    }
   private:
    std::mutex& mu_;
    std::condition_variable& cv_;
    int& inside_;
  };
  DialFunc dial = [&](const context::Context&) -> errs::Result<DialResult> {
    std::lock_guard lock(mu);
    made.push_back(std::make_shared<Blocking>(static_cast<int>(made.size()) + 1, mu, cv, inside));
    return DialResult{made.back(), std::nullopt};
  };
  auto h = pool->Get(context::Background(), "k", nullptr, dial).value();
  std::thread a([&] { EXPECT_FALSE(Call(*h)); });
  std::thread b([&] { EXPECT_FALSE(Call(*h)); });
  a.join();
  b.join();
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(pool->Cached(), 2u);
  EXPECT_FALSE(h->Close());
  EXPECT_FALSE(pool->Close());
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

std::shared_ptr<vrel::Stream> OpenStream(Conn& c) {
  auto st = c.NewStream(context::Background(), "/x", kEnc);
  EXPECT_TRUE(st) << st.error().Text();
  return st ? *st : nullptr;
}

// A stream's connection stays out of the pool while the stream runs and comes back when the
// stream's context ends; no thread waits for that.
TEST(Pool, StreamGivesItsConnectionBackWhenItEnds) {
  auto pool = New(Options{100, 100, rpccache::Duration(0), rpccache::Duration(0), ""},
                  std::make_shared<rpccache::FakeClock>());
  Dialer d;
  d.streams = true;
  auto h = pool->Get(context::Background(), "k", nullptr, d.Func()).value();
  const size_t threads = Threads();
  std::vector<std::shared_ptr<vrel::Stream>> open;
  for (int i = 0; i < 50; i++) open.push_back(OpenStream(*h));
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(d.made.size(), 50u);  // each running stream holds its own connection
  EXPECT_EQ(pool->Cached(), 0u);
  EXPECT_EQ(h->State()->cipher_suite, "c1");
  for (auto& c : d.made) c->End();
  EXPECT_EQ(pool->Cached(), 50u);
  ASSERT_FALSE(Call(*h));
  EXPECT_EQ(d.made.size(), 50u);

  // A failed opening gives the connection back at once.
  for (auto& c : d.made) c->streams = false;
  EXPECT_FALSE(h->NewStream(context::Background(), "/x", kEnc));
  EXPECT_EQ(pool->Cached(), 50u);
  EXPECT_FALSE(pool->Close());
}

// Contexts that have ended already, or can never end, give the connection back at once.
TEST(Pool, StreamWhoseContextCannotWait) {
  auto [ended, cancel] = context::WithCancel(context::Background());
  cancel();
  for (const context::Context& sctx : {ended, context::Background()}) {
    auto pool = New(Options{10, 10, rpccache::Duration(0), rpccache::Duration(0), ""});
    Dialer d;
    d.streams = true;
    d.stream_ctx = sctx;
    auto h = pool->Get(context::Background(), "k", nullptr, d.Func()).value();
    ASSERT_TRUE(OpenStream(*h));
    EXPECT_EQ(pool->Cached(), 1u);
    EXPECT_FALSE(pool->Close());
    EXPECT_EQ(d.made[0]->closes.load(), 1);
  }
}

// Destroying a handle while its stream runs returns at once; the connection comes back to a
// shared pool when the stream ends, and is closed when the handle's own pool went with it.
TEST(Pool, DestroyingAHandleDoesNotWaitForItsStreams) {
  for (bool shared : {true, false}) {
    std::shared_ptr<Pool> pool = shared ? New(Options{10, 10, rpccache::Duration(0), rpccache::Duration(0), ""}) : nullptr;
    Dialer d;
    d.streams = true;
    auto h = Get(pool, context::Background(), "k", nullptr, d.Func()).value();
    auto stream = OpenStream(*h);
    ASSERT_TRUE(stream);
    std::mutex mu;
    std::condition_variable cv;
    bool destroyed = false;
    std::thread t([&] {
      h.reset();
      std::lock_guard lock(mu);
      destroyed = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return destroyed; })) << "shared " << shared;
    }
    d.made[0]->End();  // also unblocks a destructor that waits for the stream
    t.join();
    if (shared) {
      EXPECT_EQ(pool->Cached(), 1u);
      EXPECT_EQ(d.made[0]->closes.load(), 0);
      EXPECT_FALSE(pool->Close());
    }
    EXPECT_EQ(d.made[0]->closes.load(), 1) << "shared " << shared;
  }
}

// A pool released without Close is counted and still closes what it holds.
TEST(Pool, ReleasedWithoutClose) {
  metrics::Meter& leaked = metrics::Default().ScopeNamed("common/rpc/rpcpool").GetMeter("pool_leaked");
  const int64_t before = leaked.Total();
  Dialer d;
  {
    auto pool = New(Options{10, 10, std::chrono::minutes(2), rpccache::Duration(0), ""});
    auto h = pool->Get(context::Background(), "k", nullptr, d.Func()).value();
    ASSERT_FALSE(Call(*h));
    EXPECT_EQ(pool->Cached(), 1u);
  }
  EXPECT_EQ(leaked.Total(), before + 1);
  EXPECT_EQ(d.made[0]->closes.load(), 1);
  {
    auto pool = New(Options{10, 10, rpccache::Duration(0), rpccache::Duration(0), ""});
    EXPECT_FALSE(pool->Close());
  }
  EXPECT_EQ(leaked.Total(), before + 1);
}

TEST(Pool, DialerWrapper) {
  Dialer d;
  int wrapped = 0;
  auto ctx = WithDialerWrapper(context::Background(), [&](const context::Context&, DialFunc inner) -> DialFunc {
    wrapped++;
    return inner;
  });
  auto f = WrapDialer(ctx, d.Func());
  EXPECT_EQ(wrapped, 1);
  EXPECT_TRUE(f(ctx));
  WrapDialer(context::Background(), d.Func());
  EXPECT_EQ(wrapped, 1);
}

}  // namespace
}  // namespace rpcpool
