/*
 * Checks the connectors against fakes and against real loopback connections. The HybridConnector
 * tests register fakes whose delay, priority and failure are fixed by the test, then look at who
 * won the race, the exact error text and how often the losers were closed. The TCPConnector tests
 * listen on a loopback port and run the server side on its own thread, which is joined before its
 * results are used. The linger switch, the connector type registry and the event counters are
 * process-wide, so tests restore them, leave an equal entry behind or compare differences.
 */
#include "common/rpc/connector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "common/netutil/netutil.h"
#include "platform/metrics/metrics.h"
#include "testutil/certs.h"

namespace rpc {
namespace {

// The close count sits behind a shared pointer so that the test can still read it once the race
// has destroyed a losing connection.
class FakeConn : public ConnectorConn {
 public:
  explicit FakeConn(std::string name) : name(std::move(name)) {}
  errs::Result<size_t> Read(std::span<uint8_t>) override { return errs::Unexpected(errs::Eof()); }
  errs::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  errs::Error Close() override {
    (*closed)++;
    return {};
  }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  tls::ConnectionState ConnectionState() const override { return {}; }
  std::string name;
  std::shared_ptr<int> closed = std::make_shared<int>(0);
};

// Succeeds (or fails) after a delay, recording the connection it made.
class FakeConnector : public Connector {
 public:
  FakeConnector(std::string name, int delay_ms, bool fail) : name_(std::move(name)), delay_(delay_ms), fail_(fail) {}
  errs::Result<std::unique_ptr<ConnectorConn>> DialContext(const context::Context&, std::shared_ptr<const tls::Config>,
                                                            std::string_view) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
    if (fail_) return errs::Unexpected(errs::Newf("{} down", name_));
    auto c = std::make_unique<FakeConn>(name_);
    closed = c->closed;
    return std::unique_ptr<ConnectorConn>(std::move(c));
  }
  // Null until a dial succeeds, which is how the race test tells a candidate with nothing to close
  // from one whose connection must be checked.
  std::shared_ptr<int> closed;

 private:
  std::string name_;
  int delay_;
  bool fail_;
};

// The verify callback returns an empty error, which means success, so whatever certificate chain
// the server shows is accepted.
std::shared_ptr<const tls::Config> AnyClientConfig() {
  tls::Settings s;
  s.verify_peer = [](std::span<const tls::DER>) { return errs::Error(); };
  return tls::Config::NewClient(std::move(s)).value();
}

// The total belongs to the whole process and other tests add to it, so callers take it before and
// after and compare the difference.
int64_t Events(std::string_view name) {
  return metrics::Default().ScopeNamed("common/rpc").GetMeter(name).Total();
}

TEST(HybridConnector, Race) {
  auto cfg = AnyClientConfig();
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, int, int, bool>> candidates;  // name, priority, delay, fail
    std::string forced;
    std::string winner;  // "" when the dial fails
    std::string err;
  };
  // In the first case tcp succeeds at 0 ms with priority 10 and quic at 30 ms with priority 20;
  // quic must win, so a dial may not settle for the first success while a higher priority is still
  // running. In the case where both fail, a fails at 0 ms and b at 20 ms, so the joined text has
  // the same order by arrival as by place in the list. The texts are compared whole, so adding a
  // class prefix to them would fail here.
  const std::vector<Case> cases = {
      {"higher priority wins though later", {{"tcp", 10, 0, false}, {"quic", 20, 30, false}}, "", "quic", ""},
      {"equal priorities: first to arrive", {{"a", 10, 30, false}, {"b", 10, 0, false}}, "", "b", ""},
      {"a failure does not stop the race", {{"tcp", 10, 0, true}, {"quic", 20, 0, false}}, "", "quic", ""},
      {"forced name", {{"tcp", 10, 0, false}, {"quic", 20, 0, false}}, "tcp", "tcp", ""},
      {"every candidate fails", {{"a", 10, 0, true}, {"b", 10, 20, true}}, "", "",
       "a connector failed: a down; b connector failed: b down"},
      {"forced name nobody has", {{"tcp", 10, 0, false}}, "udp", "", "no connectors available for connection"},
      {"no candidates", {}, "", "", "no connectors available for connection"},
  };
  for (const auto& c : cases) {
    HybridConnector h;
    std::vector<std::shared_ptr<FakeConnector>> fakes;
    for (const auto& [name, prio, delay, fail] : c.candidates) {
      // The fakes are kept here as well as in the connector, because their close counts are read
      // after the dial.
      fakes.push_back(std::make_shared<FakeConnector>(name, delay, fail));
      h.AddCandidateConnector(name, fakes.back(), prio);
    }
    context::Context ctx = context::Background();
    if (!c.forced.empty()) ctx = WithForcedKind(ctx, c.forced);
    auto r = h.DialContext(ctx, cfg, "addr");
    if (c.winner.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // The cast holds because all candidates in this test are FakeConnectors, which make nothing
    // but FakeConns.
    EXPECT_EQ(static_cast<FakeConn&>(**r).name, c.winner) << c.name;
    // Every success but the winner was closed.
    for (size_t i = 0; i < fakes.size(); i++) {
      if (!fakes[i]->closed) continue;
      // Names are unique within a case, so the name alone identifies the winner. Its count must be
      // 0, as the caller now owns an open connection, and a loser's must be exactly 1, so a second
      // close fails too.
      bool winner = std::get<0>(c.candidates[i]) == c.winner;
      EXPECT_EQ(*fakes[i]->closed, winner ? 0 : 1) << c.name << " " << std::get<0>(c.candidates[i]);
    }
  }
}

TEST(HybridConnector, EventsAndConfig) {
  HybridConnector h;
  int64_t none = Events("hybrid_connector_no_attempts");
  EXPECT_FALSE(h.DialContext(context::Background(), AnyClientConfig(), "x"));
  EXPECT_EQ(Events("hybrid_connector_no_attempts"), none + 1);
  // The connector still has no candidates, yet the error is about the missing config: that check
  // has to come before the search for candidates.
  auto r = h.DialContext(context::Background(), nullptr, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc: tls config is not set");
  EXPECT_EQ(h.DialContextUnencrypted(context::Background(), "x").error().Text(), "rpc: unable to do unencrypted dial");
}

TEST(HybridConnector, Candidates) {
  HybridConnector h;
  auto a = std::make_shared<FakeConnector>("a", 0, false);
  // One connector object serves under both names, since entries are told apart by name. Three adds
  // leave two entries: the second "a" changes the priority from 1 to 3 and stays in front of "b".
  // Removing an unknown name changes nothing.
  h.AddCandidateConnector("a", a, 1);
  h.AddCandidateConnector("b", a, 2);
  h.AddCandidateConnector("a", a, 3);  // keeps its place
  h.RemoveCandidateConnector("zzz");
  ASSERT_EQ(h.Candidates().size(), 2u);
  EXPECT_EQ(h.Candidates()[0].name, "a");
  EXPECT_EQ(h.Candidates()[0].priority, 3);
  h.RemoveCandidateConnector("a");
  ASSERT_EQ(h.Candidates().size(), 1u);
  EXPECT_EQ(h.Candidates()[0].name, "b");

  auto made = NewHybridConnector();
  ASSERT_GE(made->Candidates().size(), 1u);
  EXPECT_EQ(made->Candidates()[0].name, "tcp");
  EXPECT_EQ(made->Candidates()[0].priority, 10);
  // Registering "tcp" again must replace the entry, not append one, so the count still equals that
  // of the connector made before. The same kind of factory and the same priority go back in, which
  // keeps the registry as other tests expect it.
  RegisterCandidateConnectorType("tcp", [] { return std::shared_ptr<Connector>(NewDefaultTCPConnector()); }, 10);
  EXPECT_EQ(CandidateConnectorTypes().size(), made->Candidates().size());
}

// The first bytes a server reads from a TCP connector's connection, and the connection.
std::string FirstBytes(bool header, bool linger0, int* linger_onoff = nullptr) {
  // Port 0 lets the system choose a free port; the dial below takes the real one from the
  // listener.
  auto ln = net::Listen("tcp", "127.0.0.1:0").value();
  std::string got;
  std::thread server([&] {
    auto c = ln->Accept(context::Background());
    if (!c) return;
    uint8_t buf[64];
    // Nine bytes are the 8-byte header and the "x"; without the header one byte is enough. The
    // loop is needed because TCP may deliver them in several reads.
    while (got.size() < (header ? 9u : 1u)) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
  });
  // Set before the dial, as the socket option is read back from the new connection before anything
  // is written.
  SetLingerZeroForTesting(linger0);
  auto tcp = NewDefaultTCPConnector();
  tcp->SetSendVRELMuxHeader(header);
  auto conn = tcp->DialContextUnencrypted(context::Background(), ln->Addr()).value();
  // Down to the socket: pacing, close tracking, then the descriptor.
  net::Conn* inner = conn.get();
  // A layer that is absent is stepped over. If no descriptor is found at the end, the caller's
  // value stays untouched.
  if (auto* t = dynamic_cast<TimedConn*>(inner)) inner = t->NetConn();
  if (auto* ct = dynamic_cast<netutil::CloseTrackingConn*>(inner)) inner = ct->NetConn();
  if (auto* fd = dynamic_cast<net::FdConn*>(inner); fd && linger_onoff) {
    struct linger lg{};
    socklen_t len = sizeof lg;
    getsockopt(fd->Fd(), SOL_SOCKET, SO_LINGER, &lg, &len);
    *linger_onoff = lg.l_onoff;
  }
  // The header travels in front of the first write, so the server sees nothing before this byte is
  // sent.
  uint8_t x = 'x';
  EXPECT_TRUE(conn->Write(std::span<const uint8_t>(&x, 1)));
  // The join comes before the close, since closing a socket with a zero linger time can discard
  // data that is still under way. It also makes reading the string afterwards free of a race with
  // the thread.
  server.join();
  EXPECT_FALSE(conn->Close());
  SetLingerZeroForTesting(false);
  return got;
}

// The match is exact: no trimming, no other mix of cases, and no number but a lone 1.
TEST(TCPConnector, LingerSwitchValues) {
  for (const char* on : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(ParseLingerZero(on)) << on;
  for (const char* off : {"", "0", "f", "false", "yes", "on", "tRUE", " true", "true ", "11"}) {
    EXPECT_FALSE(ParseLingerZero(off)) << '"' << off << '"';
  }
  EXPECT_FALSE(ParseLingerZero(nullptr));
}

// Moves every byte at once: pacing is the only thing that takes time.
class InstantConn : public net::Conn {
 public:
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    reads++;
    return buf.size();
  }
  errs::Result<size_t> Write(std::span<const uint8_t> d) override {
    written += d.size();
    return d.size();
  }
  errs::Error Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  int reads = 0;
  size_t written = 0;
};

// A rate of r bytes per second makes moving n bytes take at least n/r seconds, reads and
// writes alike; without a rate nothing is paced.
TEST(TimedConn, PacesToTheRate) {
  using Clock = std::chrono::steady_clock;
  // Four moves of 5,000 bytes at 100,000 bytes per second take 50 ms apiece, 200 ms together.
  // There is no upper limit on the time, so a slow machine cannot fail the test.
  for (bool write : {true, false}) {
    auto inner = std::make_unique<InstantConn>();
    InstantConn* raw = inner.get();
    TimedConn conn(std::move(inner), memory::Size(100000));  // 100 kB/s
    std::vector<uint8_t> buf(5000);
    auto start = Clock::now();
    for (int i = 0; i < 4; i++) {
      auto n = write ? conn.Write(buf) : conn.Read(buf);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, buf.size());
    }
    // 20,000 bytes at 100,000 bytes per second.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200)) << (write ? "write" : "read");
    // Writes are checked by bytes passed down, 4 times 5,000, and reads by the number of calls, so
    // pacing must neither drop nor split a move.
    EXPECT_EQ(write ? raw->written : static_cast<size_t>(raw->reads), write ? 20000u : 4u);
  }
  TimedConn unpaced(std::make_unique<InstantConn>(), memory::Size(0));
  std::vector<uint8_t> big(1 << 20);
  EXPECT_EQ(unpaced.Write(big).value(), big.size());
  EXPECT_EQ(unpaced.Read(big).value(), big.size());
}

TEST(TCPConnector, HeaderAndLinger) {
  EXPECT_EQ(FirstBytes(true, false), "VREL!!!1x");
  EXPECT_EQ(FirstBytes(false, false), "x");
  // Starts at -1, a value the option is not expected to give, so a 1 shows that the socket was
  // really reached. The second call then has to turn that 1 into 0.
  int onoff = -1;
  FirstBytes(false, true, &onoff);
  EXPECT_EQ(onoff, 1);
  FirstBytes(false, false, &onoff);
  EXPECT_EQ(onoff, 0);
}

// Every layer of a TLS dial (pacing, close tracking, header, TLS, wrapper) passes interrupts on.
TEST(TCPConnector, TLSConnectionPassesInterruptsOn) {
  auto ln = net::Listen("tcp", "127.0.0.1:0").value();
  testutil::Chain chain = testutil::NewChain();
  tls::Settings ss;
  ss.certificate = tls::Certificate{chain.Raw(), chain.leaf_key.shared()};
  auto server_cfg = tls::Config::NewServer(std::move(ss)).value();
  auto [done, finish] = context::WithCancel(context::Background());
  // The thread joins itself when an assertion below leaves the test early, and it is declared
  // after the listener and the config it uses, so it ends before they are destroyed.
  std::jthread server([&, done = done] {
    auto c = ln->Accept(context::Background());
    ASSERT_TRUE(c);
    // The header precedes the TLS bytes in plain form. Reading exactly 8 bytes removes it whole
    // and leaves the first handshake byte for the TLS server.
    uint8_t header[8];
    for (size_t got = 0; got < sizeof header;) {
      auto n = (*c)->Read(std::span<uint8_t>(header).subspan(got));
      ASSERT_TRUE(n);
      got += *n;
    }
    auto conn = tls::Conn::Server(std::move(*c), server_cfg);
    ASSERT_FALSE(conn->Handshake(context::Background()));
    (void)done.WaitFor(std::chrono::seconds(10));
    uint8_t msg[] = {'h', 'i'};
    EXPECT_TRUE(conn->Write(msg));
  });
  auto tcp = NewDefaultTCPConnector();
  // A rate above 0 makes the pacing layer do its work, yet at about a billion bytes per second the
  // delay is too small to notice.
  tcp->SetTransferRate(1 << 30);
  auto conn = tcp->DialContext(context::Background(), AnyClientConfig(), ln->Addr());
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->EnableInterrupt());
  (*conn)->Interrupt();
  uint8_t buf[8];
  // The server stays silent until finish is called, so this read can end early through the
  // interrupt alone. Its error must still be recognisable after passing up through all the layers.
  auto n = (*conn)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errs::Is(n.error(), net::ErrInterrupted())) << n.error().Text();
  finish();
  // An interrupt ends one read and not the connection: the same TLS session must go on to deliver
  // the message.
  n = (*conn)->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, buf + *n), "hi");
  server.join();
  EXPECT_FALSE((*conn)->Close());
}

TEST(TCPConnector, FailedDialIsInClassRPC) {
  auto tcp = NewDefaultTCPConnector();
  // Relies on nothing listening on port 1 of the loopback address, so that the dial is refused.
  auto r = tcp->DialContext(context::Background(), AnyClientConfig(), "127.0.0.1:1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(kError.Has(r.error()));
  EXPECT_TRUE(r.error().Text().starts_with("rpc: ")) << r.error().Text();
}

}  // namespace
}  // namespace rpc
