/*
 * Runs a listener multiplexer against real loopback sockets: a connection that opens with the
 * 8-byte header reaches the matching route without it, and one that doesn't reaches the default
 * listener with all its bytes. The mux tests call Run on a second thread, dial the address, and
 * take the server's end from Accept. Run goes on until its context is cancelled, so a test cancels
 * and joins before it reads Run's result or lets the mux go. Header writing is checked apart, on a
 * connection in memory.
 */
#include "vrel/vrelmigrate/vrelmigrate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/net.h"

namespace vrelmigrate {
namespace {

// Every wait of these tests ends by this bound, so a broken mux fails them instead of hanging.
context::Context Bound() { return context::WithTimeout(context::Background(), std::chrono::seconds(20)).first; }

// Loops because one Read may return less than asked. On an error it returns what came so far, so
// the caller's comparison fails and shows the partial text.
std::string ReadN(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    if (!r) return out.substr(0, got);
    got += *r;
  }
  return out;
}

// ASSERT_TRUE returns from this helper only: after a failed write the test is marked failed but
// carries on.
void Send(net::Conn& c, std::string_view s) {
  ASSERT_TRUE(c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
}

// A running mux with one route. The route exists before the thread starts, so no connection can be
// judged without it. The thread writes run_err, which may be read only after a join.
struct Fixture {
  std::unique_ptr<ListenMux> mux;
  std::string addr;
  std::shared_ptr<RouteListener> tls;
  context::Context ctx;
  context::CancelFunc cancel;
  errs::Error run_err;
  std::thread runner;

  Fixture() {
    auto base = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(base);
    // Read before the move below empties base; port 0 lets the system choose a free port, known
    // only now.
    addr = (*base)->Addr();
    mux = NewListenMux(std::move(*base), 8);
    tls = mux->Route(VRELHeader);
    std::tie(ctx, cancel) = context::WithCancel(context::Background());
    runner = std::thread([this] { run_err = mux->Run(ctx); });
  }
  // Cancel has to come first, or the join would wait for a Run that has no reason to return.
  ~Fixture() {
    cancel();
    runner.join();
  }
};

TEST(ListenMux, RoutesByHeader) {
  Fixture f;
  auto c1 = net::DialTCP(f.addr);
  ASSERT_TRUE(c1);
  Send(**c1, "VREL!!!1hello");
  auto s1 = f.tls->Accept(Bound());
  ASSERT_TRUE(s1);
  EXPECT_EQ(ReadN(**s1, 5), "hello");  // header consumed

  auto c2 = net::DialTCP(f.addr);
  ASSERT_TRUE(c2);
  // Eight bytes, "GET / HT", must be read to see that no route matches. Reading all 14 back shows
  // that none were lost or reordered.
  Send(**c2, "GET / HTTP/1.1");
  auto s2 = f.mux->Default()->Accept(Bound());
  ASSERT_TRUE(s2);
  EXPECT_EQ(ReadN(**s2, 14), "GET / HTTP/1.1");  // header replayed

  // Three bytes and a close reach nobody; the next connection still routes.
  auto c3 = net::DialTCP(f.addr);
  ASSERT_TRUE(c3);
  Send(**c3, "VRE");
  EXPECT_FALSE((*c3)->Close());
  c3->reset();
  auto c4 = net::DialTCP(f.addr);
  Send(**c4, "VREL!!!1x");
  auto s4 = f.tls->Accept(Bound());
  ASSERT_TRUE(s4);
  EXPECT_EQ(ReadN(**s4, 1), "x");
}

// A read that succeeds counts as not interrupted, and so does one that fails for another reason.
bool Interrupted(const errs::Result<size_t>& r) { return !r && errs::Is(r.error(), net::ErrInterrupted()); }

// Every wrapper passes interrupts on; the replayed header is returned even with one pending.
TEST(ListenMux, InterruptsPassThroughAndSpareTheReplayedHeader) {
  Fixture f;
  auto c2 = net::DialTCP(f.addr);
  ASSERT_TRUE(c2);
  Send(**c2, "GET / HTTP/1.1");
  auto s2 = f.mux->Default()->Accept(Bound());
  ASSERT_TRUE(s2);
  ASSERT_TRUE((*s2)->EnableInterrupt());
  (*s2)->Interrupt();
  // Takes four of the eight replayed bytes and leaves "/ HT" for the next read.
  EXPECT_EQ(ReadN(**s2, 4), "GET ");
  uint8_t buf[32];
  // The buffer has room for 32 bytes, yet only the four left over are expected: a read doesn't go
  // on to the socket after them.
  auto r = (*s2)->Read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, buf + *r), "/ HT");  // the rest of the replayed header, alone
  EXPECT_EQ(ReadN(**s2, 6), "TP/1.1");  // there already: taken despite the interrupt
  // Nothing is left to read now, so the pending interrupt shows.
  EXPECT_TRUE(Interrupted((*s2)->Read(buf)));
  Send(**c2, "more");
  EXPECT_EQ(ReadN(**s2, 4), "more");

  auto dialed = net::DialTCP(f.addr);
  ASSERT_TRUE(dialed);
  auto c1 = NewHeaderConn(std::move(*dialed), std::string(VRELHeader));
  // The first write carries the header, so "VREL!!!1hi" goes out and the route strips it down to
  // "hi".
  Send(*c1, "hi");
  auto s1 = f.tls->Accept(Bound());
  ASSERT_TRUE(s1);
  EXPECT_EQ(ReadN(**s1, 2), "hi");
  ASSERT_TRUE((*s1)->EnableInterrupt());
  ASSERT_TRUE(c1->EnableInterrupt());
  (*s1)->Interrupt();
  c1->Interrupt();
  EXPECT_TRUE(Interrupted((*s1)->Read(buf)));
  EXPECT_TRUE(Interrupted(c1->Read(buf)));
  Send(**s1, "yo");
  // The header went out with "hi", so this travels bare; a second header would make the read below
  // return "VR".
  Send(*c1, "ok");
  EXPECT_EQ(ReadN(*c1, 2), "yo");
  EXPECT_EQ(ReadN(**s1, 2), "ok");
}

TEST(ListenMux, ClosedRouteIsReplacedAndCancelEndsAll) {
  Fixture f;
  EXPECT_FALSE(f.tls->Close());
  auto again = f.mux->Route(VRELHeader);
  // f.tls still holds the closed listener, so its address can't have been reused and differing
  // pointers mean a new object.
  EXPECT_NE(again.get(), f.tls.get());
  EXPECT_FALSE(again->Closed());

  // A peer that never sends its header does not hold up the stop.
  auto silent = net::DialTCP(f.addr);
  ASSERT_TRUE(silent);
  std::thread waiter([&] {
    auto r = again->Accept(Bound());
    ASSERT_FALSE(r);
    // The text tells the mux's stop apart from the end of the 20-second bound.
    EXPECT_EQ(r.error().Text(), "listener closed");
  });
  f.cancel();
  f.runner.join();
  waiter.join();
  EXPECT_FALSE(f.run_err);
  auto d = f.mux->Default()->Accept(Bound());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "listener closed");
  // The destructor joins runner again, and joining a thread twice throws; an empty thread gives it
  // something to join.
  f.runner = std::thread([] {});
}

// A peer that connects and stays silent is dropped after the header time-out, while the mux
// keeps serving others; an Accept given a context ends with it.
TEST(ListenMux, SilentPeerTimesOut) {
  auto base = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(base);
  std::string addr = (*base)->Addr();
  MuxOptions opts;
  opts.header_timeout = std::chrono::milliseconds(100);
  auto mux = NewListenMux(std::move(*base), 8, opts);
  auto tls = mux->Route(VRELHeader);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread runner([&, c = ctx] { EXPECT_FALSE(mux->Run(c)); });

  auto silent = net::Dial(context::Background(), "tcp", addr);
  ASSERT_TRUE(silent);
  (*silent)->CloseOnDone(Bound());
  uint8_t b[1];
  auto r = (*silent)->Read(b);  // the server closes it, not the bound
  ASSERT_FALSE(r);
  // ErrClosed would mean that this side was closed, as CloseOnDone does when the bound ends.
  EXPECT_FALSE(errs::Is(r.error(), net::ErrClosed())) << r.error().Text();

  auto ok = net::DialTCP(addr);
  ASSERT_TRUE(ok);
  Send(**ok, "VREL!!!1x");
  auto s = tls->Accept(Bound());
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadN(**s, 1), "x");

  // Nobody dials any more, so only this deadline can end the Accept; its text shows that the route
  // itself is still open.
  auto [actx, acancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(20));
  auto none = tls->Accept(actx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "context deadline exceeded");
  cancel();
  runner.join();
}

// A base listener that fails with a temporary error a few times before it accepts for real.
class FlakyBase : public net::Listener {
 public:
  explicit FlakyBase(std::unique_ptr<net::Listener> real, int fails) : real_(std::move(real)), fails_(fails) {}
  errs::Result<std::unique_ptr<net::Conn>> Accept(const context::Context& ctx) override {
    {
      // Held only for the bookkeeping: the real Accept may block for long, and Calls would have to
      // wait for it.
      std::lock_guard lock(mu_);
      // Failing and passing calls are both recorded, so the gaps between them measure the pauses.
      calls_.push_back(std::chrono::steady_clock::now());
      if (fails_ > 0) {
        --fails_;
        return errs::Unexpected(net::Temporary(errs::New("accept: too many open files")));
      }
    }
    return real_->Accept(ctx);
  }
  errs::Error Close() override { return real_->Close(); }
  std::string Addr() const override { return real_->Addr(); }
  std::vector<std::chrono::steady_clock::time_point> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::unique_ptr<net::Listener> real_;
  std::mutex mu_;
  int fails_;
  std::vector<std::chrono::steady_clock::time_point> calls_;
};

// Out of descriptors: the mux pauses before it accepts again, and goes on serving afterwards.
TEST(ListenMux, TemporaryAcceptFailurePausesAndGoesOn) {
  auto real = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(real);
  std::string addr = (*real)->Addr();
  auto flaky = std::make_unique<FlakyBase>(std::move(*real), 3);
  // Ownership goes to the mux, so this pointer is good only while the mux lives.
  FlakyBase* fp = flaky.get();
  MuxOptions opts;
  opts.accept_backoff = std::chrono::milliseconds(30);
  auto mux = NewListenMux(std::move(flaky), 8, opts);
  auto tls = mux->Route(VRELHeader);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Starts as an error, so the last check passes only if Run returned and overwrote it with
  // success.
  errs::Error run_err = errs::New("not returned");
  std::thread runner([&, c = ctx] { run_err = mux->Run(c); });

  auto c = net::DialTCP(addr);
  ASSERT_TRUE(c);
  Send(**c, "VREL!!!1after");
  auto s = tls->Accept(Bound());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadN(**s, 5), "after");
  auto calls = fp->Calls();
  // Three failures and the accept that worked; a further call may already be waiting for the next
  // connection.
  ASSERT_GE(calls.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(calls[i + 1] - calls[i], opts.accept_backoff) << "after failure " << i;
  cancel();
  runner.join();
  EXPECT_FALSE(run_err) << run_err.Text();
}

// Keeps written bytes in memory, or refuses every write once fail is set; a read finds the end at
// once.
class RecordingConn : public net::Conn {
 public:
  std::string written;
  bool fail = false;
  errs::Result<size_t> Read(std::span<uint8_t>) override { return errs::Unexpected(errs::Eof()); }
  errs::Result<size_t> Write(std::span<const uint8_t> d) override {
    if (fail) return errs::Unexpected(errs::New("cut off"));
    written.append(reinterpret_cast<const char*>(d.data()), d.size());
    return d.size();
  }
  errs::Error Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
};

TEST(HeaderConn, FirstWriteCarriesHeader) {
  auto raw = std::make_unique<RecordingConn>();
  RecordingConn* rec = raw.get();
  HeaderConn hc(std::move(raw), std::string(VRELHeader));
  std::string data(100, 'a');
  auto n = hc.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  ASSERT_TRUE(n);
  // The count covers the caller's 100 bytes only, though 108 reached the connection with the
  // header.
  EXPECT_EQ(*n, 100u);
  EXPECT_EQ(rec->written.size(), 108u);
  EXPECT_TRUE(rec->written.starts_with("VREL!!!1"));
  n = hc.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("bc"), 2));
  EXPECT_EQ(*n, 2u);
  // 108 + 2: the second write adds no header.
  EXPECT_EQ(rec->written.size(), 110u);

  auto raw2 = std::make_unique<RecordingConn>();
  raw2->fail = true;
  HeaderConn hc2(std::move(raw2), "VREL!!!1");
  EXPECT_FALSE(hc2.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)));
}

// GoogleTest runs suites whose names end in DeathTest before the others, ahead of the threads
// those start.
TEST(ListenMuxDeathTest, WrongPrefixLength) {
  auto base = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(base);
  auto mux = NewListenMux(std::move(*base), 5);
  EXPECT_DEATH(mux->Route("VREL!!!1"), "invalid prefix: has 8 but needs 5 bytes");
}

}  // namespace
}  // namespace vrelmigrate
