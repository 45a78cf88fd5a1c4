#include "platform/quicnet/quicnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

  explicit Pair(tls::VerifyPeerCertificate server_verify = nullptr) {
    tls::Settings ss;
    ss.certificate = tls::Certificate{server_chain.Raw(), server_chain.leaf_key.shared()};
    ss.client_auth = tls::ClientAuth::kRequireAny;
    ss.verify_peer = server_verify ? server_verify : [](std::span<const tls::DER>) { return errs::Error(); };
    ss.alpn = {"quarn"};
    ln = Listener::Listen(fd, tls::Config::NewServer(std::move(ss)).value(), Settings{}, nullptr).value();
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
  }), Settings{});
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

  // The peer's close with code 0 is a normal end for the reader.
  ASSERT_FALSE((*accepted)->CloseWithError(0, ""));
  auto r = (*client)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsPeerClosedOK(r.error())) << r.error().Text();
}

TEST(Quicnet, RefusedPeersGetTheHooksError) {
  // Client refuses the server.
  {
    Pair p;
    auto c = Dial(Bounded(), p.ln->Addr(), p.Client([](std::span<const tls::DER>) { return kRefused.New("no"); }),
                  Settings{});
    ASSERT_FALSE(c);
    EXPECT_TRUE(kRefused.Has(c.error())) << c.error().Text();
  }
  // Server refuses the client: the client's dial fails, nothing is accepted.
  {
    Pair p([](std::span<const tls::DER>) { return kRefused.New("no"); });
    auto c = Dial(Bounded(), p.ln->Addr(), p.Client(), Settings{});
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
  auto c = Dial(Bounded(), p.ln->Addr(), p.Client(), Settings{});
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

}  // namespace
}  // namespace quicnet
