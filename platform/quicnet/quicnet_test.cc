#include "platform/quicnet/quicnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net/net.h"
#include "platform/net/neterr.h"
#include "testutil/certs.h"

namespace quicnet {
namespace {

int BoundUDP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

const errs::Class kRefused("refused");

struct Pair {
  testutil::Chain server_chain = testutil::NewChain();
  testutil::Chain client_chain = testutil::NewChain();
  int fd = BoundUDP();
  std::unique_ptr<Listener> ln;
  std::shared_ptr<ClientLoops> loops = std::make_shared<ClientLoops>(2);

  explicit Pair(tls::VerifyPeerCertificate server_verify = nullptr, Settings settings = {}) {
    tls::Settings ss;
    ss.certificate = tls::Certificate{server_chain.Raw(), server_chain.leaf_key.shared()};
    ss.client_auth = tls::ClientAuth::kRequireAny;
    ss.verify_peer = server_verify ? server_verify : [](std::span<const tls::DER>) { return errs::Error(); };
    ss.alpn = {"quarn"};
    ln = Listener::Listen(fd, tls::Config::NewServer(std::move(ss)).value(), settings, nullptr).value();
  }
  ~Pair() {
    ln.reset();
    ::close(fd);
  }
  std::shared_ptr<const tls::Config> Client(tls::VerifyPeerCertificate verify = nullptr) {
    tls::Settings cs;
    cs.certificate = tls::Certificate{client_chain.Raw(), client_chain.leaf_key.shared()};
    cs.verify_peer = verify ? verify : [](std::span<const tls::DER>) { return errs::Error(); };
    cs.alpn = {"quarn"};
    return tls::Config::NewClient(std::move(cs)).value();
  }
};

// A context that ends 20 s from now, so a broken handshake fails instead of hanging.
context::Context Bounded() {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
  (void)cancel;
  return ctx;
}

TEST(Quicnet, RoundTripWithChainsBothWays) {
  std::vector<tls::DER> seen;
  Pair p([&](std::span<const tls::DER> chain) {
    seen.assign(chain.begin(), chain.end());
    return errs::Error();
  });
  std::vector<tls::DER> server_seen;
  auto client = Dial(Bounded(), p.ln->Addr(), p.Client([&](std::span<const tls::DER> chain) {
    server_seen.assign(chain.begin(), chain.end());
    return errs::Error();
  }), Settings{}, p.loops);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(server_seen, p.server_chain.Raw());
  auto accepted = p.ln->Accept(Bounded());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(seen, p.client_chain.Raw());
  EXPECT_EQ((*accepted)->State().negotiated_protocol, "quarn");
  EXPECT_EQ((*client)->State().peer_certificates, p.server_chain.Raw());

  // More than the windows, so flow control has to move.
  std::vector<uint8_t> big(3 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::jthread writer([&] { EXPECT_TRUE((*client)->Write(big)); });
  ASSERT_FALSE((*accepted)->AcceptStream(Bounded()));
  std::vector<uint8_t> got;
  uint8_t buf[65536];
  (*accepted)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  while (got.size() < big.size()) {
    auto n = (*accepted)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text() << " after " << got.size();
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, big);
  uint8_t answer[] = {'o', 'k'};
  ASSERT_TRUE((*accepted)->Write(answer));
  (*client)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  auto n = (*client)->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, buf + *n), "ok");

  // The peer's close with code 0 is a normal end for the reader: the stream's end, which the
  // close sends first because the peer had written, then the close itself.
  ASSERT_FALSE((*accepted)->CloseWithError(0, ""));
  auto r = (*client)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), errs::Eof())) << r.error().Text();
  const uint8_t late[] = {'l'};
  (*client)->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  errs::Error closed;
  for (int i = 0; i < 1000 && !closed; ++i) {
    if (auto w = (*client)->Write(late); !w) closed = w.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(IsPeerClosedOK(closed)) << closed.Text();
}

// A dialled connection and its accepted side, the stream open on both (one byte went across).
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Connect(Pair& p, Settings client_settings = {}) {
  auto client = Dial(Bounded(), p.ln->Addr(), p.Client(), client_settings, p.loops);
  EXPECT_TRUE(client) << client.error().Text();
  if (!client) return {};
  const uint8_t hello[] = {'h'};
  EXPECT_TRUE((*client)->Write(hello));
  auto accepted = p.ln->Accept(Bounded());
  EXPECT_TRUE(accepted);
  if (!accepted) return {};
  EXPECT_FALSE((*accepted)->AcceptStream(Bounded()));
  uint8_t b[1];
  (*accepted)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE((*accepted)->Read(b));
  return {std::move(*client), std::move(*accepted)};
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
  return v;
}

// Reads until the first failure (bounded by a deadline: a missed end fails as a time-out).
std::pair<std::vector<uint8_t>, errs::Error> ReadAll(Conn& c) {
  c.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return {std::move(got), n.error()};
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// The peer's reset ends the other side's blocked Read at once (not at the idle time-out), and
// its writes, with the peer's code; either side may reset.
TEST(Quicnet, PeerStreamResetEndsReadAndWriteAtOnce) {
  for (bool client_resets : {true, false}) {
    SCOPED_TRACE(client_resets ? "client resets" : "server resets");
    Pair p;
    auto [client, accepted] = Connect(p);
    ASSERT_TRUE(client && accepted);
    Conn& resetter = client_resets ? *client : *accepted;
    Conn& other = client_resets ? *accepted : *client;
    std::jthread reset([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      resetter.ResetStream(7);
    });
    other.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    uint8_t buf[16];
    auto r = other.Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), ErrStreamReset())) << r.error().Text();
    EXPECT_EQ(other.ResetCode(), 7u);
    const uint8_t more[] = {'m'};
    auto w = other.Write(more);
    ASSERT_FALSE(w);
    EXPECT_TRUE(errs::Is(w.error(), ErrStreamReset())) << w.error().Text();
    EXPECT_FALSE(resetter.ResetCode());
  }
}

// A normal close sends what was written (far more than the windows and the congestion window
// let out at once) before it closes, from either side, also when the handle is dropped at once;
// a close with another code is abortive: the unsent bytes are dropped and the peer sees why.
TEST(Quicnet, CloseSendsWhatWasWrittenFirstUnlessAbortive) {
  struct Case {
    const char* name;
    bool client_writes;
    uint64_t code;
  };
  const std::vector<uint8_t> big = Pattern(8 << 20);
  for (const Case& c : {Case{"client closes", true, 0}, Case{"server closes", false, 0}, Case{"abortive", true, 9}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto [client, accepted] = Connect(p);
    ASSERT_TRUE(client && accepted);
    std::unique_ptr<Conn>& writer = c.client_writes ? client : accepted;
    Conn& reader = c.client_writes ? *accepted : *client;
    ASSERT_TRUE(writer->Write(big));
    ASSERT_FALSE(writer->CloseWithError(c.code, ""));
    writer.reset();
    auto [got, err] = ReadAll(reader);
    EXPECT_FALSE(net::IsTimeout(err)) << err.Text();
    if (c.code == 0) {
      EXPECT_EQ(got.size(), big.size());
      EXPECT_TRUE(got == big);
      EXPECT_TRUE(errs::Is(err, errs::Eof()) || IsPeerClosedOK(err)) << err.Text();
    } else {
      EXPECT_LT(got.size(), big.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
      EXPECT_FALSE(errs::Is(err, errs::Eof()) || IsPeerClosedOK(err)) << err.Text();
    }
  }
}

// A peer that never opens its window cannot hold a closing connection: it closes after
// close_linger, and the client loops (waiting for it) end then too.
TEST(Quicnet, NormalCloseGivesUpAfterTheLinger) {
  Pair p;
  Settings s;
  s.close_linger = std::chrono::milliseconds(200);
  auto [client, accepted] = Connect(p, s);
  ASSERT_TRUE(client && accepted);
  const std::vector<uint8_t> big = Pattern(8 << 20);
  ASSERT_TRUE(client->Write(big));
  ASSERT_FALSE(client->CloseWithError(0, ""));
  client.reset();
  p.loops.reset();  // returns once the close is done
  // Only now does the server read: what its window let in, then the close.
  auto [got, err] = ReadAll(*accepted);
  EXPECT_LT(got.size(), big.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
  EXPECT_TRUE(IsPeerClosedOK(err)) << err.Text();
}

TEST(Quicnet, RefusedPeersGetTheHooksError) {
  // Client refuses the server.
  {
    Pair p;
    auto c = Dial(Bounded(), p.ln->Addr(), p.Client([](std::span<const tls::DER>) { return kRefused.New("no"); }),
                  Settings{}, p.loops);
    ASSERT_FALSE(c);
    EXPECT_TRUE(kRefused.Has(c.error())) << c.error().Text();
  }
  // Server refuses the client: the client's dial fails, nothing is accepted.
  {
    Pair p([](std::span<const tls::DER>) { return kRefused.New("no"); });
    auto c = Dial(Bounded(), p.ln->Addr(), p.Client(), Settings{}, p.loops);
    if (c) {
      uint8_t b[1];
      (*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      EXPECT_FALSE((*c)->Read(b));
    }
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(300));
    EXPECT_FALSE(p.ln->Accept(ctx));
  }
}

TEST(Quicnet, DeadlinesAndClosedListener) {
  Pair p;
  auto c = Dial(Bounded(), p.ln->Addr(), p.Client(), Settings{}, p.loops);
  ASSERT_TRUE(c) << c.error().Text();
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  uint8_t b[1];
  auto r = (*c)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error()));
  ASSERT_FALSE(p.ln->Close());
  auto a = p.ln->Accept(Bounded());
  ASSERT_FALSE(a);
  EXPECT_TRUE(errs::Is(a.error(), net::ErrClosed()));
}

// A UDP socket with a bounded receive, connected to `addr` when given.
int Peer(const std::string& addr = "") {
  int fd = BoundUDP();
  timeval tv{0, 300 * 1000};
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  if (!addr.empty()) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  return fd;
}

// The first packets of handshakes that will never finish: client Initials caught by a socket
// that never answers, each of another connection.
std::vector<std::vector<uint8_t>> CaughtInitials(Pair& p, int n) {
  int sink = Peer();
  for (int i = 0; i < n; ++i) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(100));
    EXPECT_FALSE(Dial(ctx, SocketAddr(sink), p.Client(), Settings{}, p.loops));
  }
  // Each dial also sent its close, perhaps a retransmission: the first datagram of each
  // destination connection ID is its Initial.
  std::map<std::string, std::vector<uint8_t>> by_dcid;
  std::vector<std::vector<uint8_t>> out;
  static uint8_t buf[65536];
  for (ssize_t got; (got = ::recv(sink, buf, sizeof buf, 0)) > 0;) {
    if (got < 6 || got < 6 + buf[5]) continue;
    std::string dcid(reinterpret_cast<char*>(buf) + 6, buf[5]);
    if (by_dcid.emplace(dcid, std::vector<uint8_t>()).second) out.emplace_back(buf, buf + got);
  }
  EXPECT_EQ(out.size(), static_cast<size_t>(n));
  ::close(sink);
  return out;
}

// An unauthenticated flood cannot make the listener hold more handshakes than its limit:
// Initials past it are dropped, and a real client gets in once the time-out has dropped the
// stuck ones.
TEST(Quicnet, HandshakesInFlightAreBounded) {
  Settings st;
  st.max_handshakes = 3;
  st.handshake_timeout = std::chrono::seconds(1);
  Pair p(nullptr, st);
  auto initials = CaughtInitials(p, 5);
  std::vector<int> peers;
  for (auto& ini : initials) {
    peers.push_back(Peer(p.ln->Addr()));
    ASSERT_EQ(::send(peers.back(), ini.data(), ini.size(), 0), static_cast<ssize_t>(ini.size()));
  }
  for (size_t i = 0; i < peers.size(); ++i) {
    uint8_t buf[65536];
    bool answered = ::recv(peers[i], buf, sizeof buf, 0) > 0;
    EXPECT_EQ(answered, i < 3) << i;
  }
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(300));
  EXPECT_FALSE(Dial(ctx, p.ln->Addr(), p.Client(), Settings{}, p.loops));
  auto c = Dial(Bounded(), p.ln->Addr(), p.Client(), Settings{}, p.loops);
  EXPECT_TRUE(c) << c.error().Text();
  for (int fd : peers) ::close(fd);
}

// A NAT between a client and two sockets of one port: it forwards the client's datagrams from
// one address of its own to listener A, and after Rebind from another address to listener B, as
// a NAT's new mapping makes the kernel pick another socket of the port; answers go back.
struct Relay {
  int front = Peer();  // the client's side
  int to_a, to_b;
  std::atomic<bool> rebound{false}, stop{false};
  sockaddr_storage client{};
  socklen_t client_len = 0;
  std::thread t;
  Relay(const std::string& a, const std::string& b) : to_a(Peer(a)), to_b(Peer(b)) {
    t = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop = true;
    t.join();
    for (int fd : {front, to_a, to_b}) ::close(fd);
  }
  void Run() {
    uint8_t buf[65536];
    while (!stop) {
      pollfd fds[3] = {{front, POLLIN, 0}, {to_a, POLLIN, 0}, {to_b, POLLIN, 0}};
      if (::poll(fds, 3, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        client_len = sizeof client;
        ssize_t n = ::recvfrom(front, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &client_len);
        if (n > 0) (void)::send(rebound ? to_b : to_a, buf, static_cast<size_t>(n), 0);
      }
      for (int i = 1; i < 3; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) (void)::sendto(front, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), client_len);
      }
    }
  }
};

// A connection whose peer's address changes, so that its packets reach the other socket of the
// port, goes on: that socket's listener hands them to the one that has the connection.
TEST(Quicnet, PacketsReachingAnotherSocketOfThePortFindTheirConnection) {
  Pair p;
  int fd_b = BoundUDP();
  auto group = std::make_shared<ListenerGroup>();
  // The pair's listener is A; B shares its group. (Two ports here; the group is what matters.)
  p.ln.reset();
  tls::Settings ss;
  ss.certificate = tls::Certificate{p.server_chain.Raw(), p.server_chain.leaf_key.shared()};
  ss.verify_peer = [](std::span<const tls::DER>) { return errs::Error(); };
  ss.alpn = {"quarn"};
  auto server_cfg = tls::Config::NewServer(std::move(ss)).value();
  p.ln = Listener::Listen(p.fd, server_cfg, Settings{}, nullptr, group).value();
  auto ln_b = Listener::Listen(fd_b, server_cfg, Settings{}, nullptr, group).value();
  Relay relay(p.ln->Addr(), ln_b->Addr());

  auto c = Dial(Bounded(), SocketAddr(relay.front), p.Client(), Settings{}, p.loops);
  ASSERT_TRUE(c) << c.error().Text();
  auto accepted = p.ln->Accept(Bounded());
  ASSERT_TRUE(accepted);
  auto exchange = [&](std::string_view ask, std::string_view answer) {
    ASSERT_TRUE((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(ask.data()), ask.size())));
    ASSERT_FALSE((*accepted)->AcceptStream(Bounded()));
    uint8_t buf[64];
    (*accepted)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    auto n = (*accepted)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *n), ask);
    ASSERT_TRUE((*accepted)->Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size())));
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    n = (*c)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *n), answer);
  };
  exchange("before", "one");
  relay.rebound = true;
  exchange("after", "two");
  exchange("again", "three");
  (void)(*c)->CloseWithError(0, "");
  ln_b.reset();
  ::close(fd_b);
}

}  // namespace
}  // namespace quicnet
