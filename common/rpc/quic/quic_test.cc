#include "common/rpc/quic/quic.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/net/net.h"
#include "platform/net/neterr.h"
#include "testutil/certs.h"

namespace quic {
namespace {

using std::chrono::steady_clock;

const errs::Class kStranger("stranger");

context::Context Bounded() {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
  (void)cancel;
  return ctx;
}

// A listener on a loopback UDP socket with a real chain, and client configurations.
struct Fixture {
  testutil::Chain server_chain = testutil::NewChain();
  testutil::Chain client_chain = testutil::NewChain();
  std::unique_ptr<Listener> ln;

  explicit Fixture(tls::VerifyPeerCertificate verify_client = nullptr) {
    tls::Settings ss;
    ss.certificate = tls::Certificate{server_chain.Raw(), server_chain.leaf_key.shared()};
    ss.client_auth = tls::ClientAuth::kRequireAny;
    ss.verify_peer = verify_client ? verify_client : [](std::span<const tls::DER>) { return errs::Error(); };
    auto sock = udp::Listen("127.0.0.1:0");
    EXPECT_TRUE(sock);
    ln = Listener::NewListener(std::move(*sock), tls::Config::NewServer(std::move(ss)).value()).value();
  }
  // A client that accepts only the server's leaf.
  std::shared_ptr<const tls::Config> Client() {
    tls::Settings cs;
    cs.certificate = tls::Certificate{client_chain.Raw(), client_chain.leaf_key.shared()};
    auto want = server_chain.Raw();
    cs.verify_peer = [want](std::span<const tls::DER> chain) {
      if (chain.empty() || chain[0] != want[0]) return kStranger.New("unexpected peer");
      return errs::Error();
    };
    return tls::Config::NewClient(std::move(cs)).value();
  }
  // A transport-level client (no adapter), which can do what the adapter never does.
  errs::Result<std::unique_ptr<quicnet::Conn>> RawClient() {
    tls::Settings cs;
    cs.certificate = tls::Certificate{client_chain.Raw(), client_chain.leaf_key.shared()};
    cs.verify_peer = [](std::span<const tls::DER>) { return errs::Error(); };
    cs.alpn = {"quarn"};
    return quicnet::Dial(Bounded(), ln->Addr(), tls::Config::NewClient(std::move(cs)).value(), {},
                         std::make_shared<quicnet::ClientLoops>(1));
  }
  // A dialled connection and its accepted side, both with their stream.
  std::pair<std::unique_ptr<rpc::ConnectorConn>, std::unique_ptr<Conn>> Connect() {
    auto client = NewDefaultConnector()->DialContext(Bounded(), Client(), ln->Addr());
    EXPECT_TRUE(client) << client.error().Text();
    auto server = ln->Accept(Bounded());
    EXPECT_TRUE(server);
    if (!client || !server) return {};
    const uint8_t b[] = {'x'};
    EXPECT_TRUE((*client)->Write(b));
    EXPECT_FALSE((*server)->SetDeadline(steady_clock::now() + std::chrono::seconds(20)));
    uint8_t got[1];
    EXPECT_TRUE((*server)->Read(got));
    return {std::move(*client), std::move(*server)};
  }
};

std::string ReadSome(net::Conn& c) {
  uint8_t buf[256];
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Text();
  return std::string(buf, buf + *n);
}

// One connector dialling with one configuration, then another, then the first again: each dial
// shows the server the chain of the configuration it was given (the connector keeps what it
// makes of a configuration only while that configuration is the one dialled with).
TEST(Quic, OneConnectorDialsWithEachConfigurationsOwnChain) {
  Fixture f;
  auto connector = NewDefaultConnector();
  auto first = f.Client();
  testutil::Chain other = testutil::NewChain();
  tls::Settings cs = first->settings();
  cs.certificate = tls::Certificate{other.Raw(), other.leaf_key.shared()};
  std::shared_ptr<const tls::Config> second = tls::Config::NewClient(std::move(cs)).value();
  struct Step {
    std::shared_ptr<const tls::Config> config;
    std::vector<tls::DER> want;
  };
  for (const Step& step : {Step{first, f.client_chain.Raw()}, Step{first, f.client_chain.Raw()},
                           Step{second, other.Raw()}, Step{first, f.client_chain.Raw()}}) {
    auto c = connector->DialContext(Bounded(), step.config, f.ln->Addr());
    ASSERT_TRUE(c) << c.error().Text();
    auto server = f.ln->Accept(Bounded());
    ASSERT_TRUE(server);
    EXPECT_EQ((*server)->ConnectionState().peer_certificates, step.want);
    EXPECT_EQ((*c)->ConnectionState().negotiated_protocol, "quarn");
    (void)(*c)->Close();
  }
}

TEST(Quic, DialAndAcceptCarryBytesWithALPNAndChains) {
  Fixture f;
  auto client = NewDefaultConnector()->DialContext(Bounded(), f.Client(), f.ln->Addr());
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ((*client)->ConnectionState().negotiated_protocol, "quarn");
  EXPECT_EQ((*client)->ConnectionState().peer_certificates, f.server_chain.Raw());
  auto server = f.ln->Accept(Bounded());
  ASSERT_TRUE(server);
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE((*client)->Write(hello));
  ASSERT_FALSE((*server)->SetReadDeadline(steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(ReadSome(**server), "hi");
  EXPECT_EQ((*server)->ConnectionState().peer_certificates, f.client_chain.Raw());
  const uint8_t back[] = {'y', 'o'};
  ASSERT_TRUE((*server)->Write(back));
  EXPECT_EQ(ReadSome(**client), "yo");
  EXPECT_FALSE((*client)->Close());
}

TEST(Quic, ConfigurationErrors) {
  auto no_socket = Listener::NewListener(nullptr, nullptr);
  ASSERT_FALSE(no_socket);
  EXPECT_TRUE(kError.Has(no_socket.error()));
  EXPECT_EQ(no_socket.error().Text(), "quic: underlying udp connection can't be nil");
  auto no_tls = Listener::NewListener(udp::Listen("127.0.0.1:0").value(), nullptr);
  ASSERT_FALSE(no_tls);
  EXPECT_EQ(no_tls.error().Text(), "quic: tls config is not set");
  auto dial = NewDefaultConnector()->DialContext(Bounded(), nullptr, "127.0.0.1:1");
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Text(), "quic: tls config is not set");
}

TEST(Quic, StrangersAreRefusedBothWays) {
  {
    Fixture f([](std::span<const tls::DER>) { return kStranger.New("client refused"); });
    auto c = NewDefaultConnector()->DialContext(Bounded(), f.Client(), f.ln->Addr());
    if (c) {
      // TLS 1.3: the client may finish before the server judged it; the server then closes.
      EXPECT_TRUE(ReadSome(**c).starts_with("error: ")) << "read succeeded";
    }
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(300));
    EXPECT_FALSE(f.ln->Accept(ctx));
  }
  {
    Fixture f;
    Fixture other;  // a server with another chain: the client's hook refuses it
    auto c = NewDefaultConnector()->DialContext(Bounded(), f.Client(), other.ln->Addr());
    ASSERT_FALSE(c);
    EXPECT_TRUE(kError.Has(c.error()));
    EXPECT_TRUE(kStranger.Has(c.error())) << c.error().Text();
  }
}

TEST(Quic, PeerCloseWithCodeZero) {
  Fixture f;
  auto [client, server] = f.Connect();
  ASSERT_TRUE(client && server);
  const uint8_t b[] = {'x'};
  ASSERT_FALSE(server->Close());
  // Reads see the end of the stream, writes a reset on "write".
  uint8_t buf[4];
  auto r = client->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), errs::Eof())) << r.error().Text();
  auto w = client->Write(b);
  ASSERT_FALSE(w);
  EXPECT_TRUE(errs::Is(w.error(), ErrConnectionReset())) << w.error().Text();
  EXPECT_TRUE(w.error().Text().starts_with("write quic ")) << w.error().Text();
}

TEST(Quic, PeerClosingBeforeItsStreamResetsTheAccept) {
  Fixture f;
  // A raw transport client that closes with code 0 without opening a stream.
  auto session = f.RawClient();
  ASSERT_TRUE(session) << session.error().Text();
  auto server = f.ln->Accept(Bounded());
  ASSERT_TRUE(server);
  // The dial opened a stream locally, but sent nothing on it: the server has none yet.
  ASSERT_FALSE((*session)->CloseWithError(0, ""));
  const uint8_t b[] = {'x'};
  auto w = (*server)->Write(b);
  ASSERT_FALSE(w);
  EXPECT_TRUE(errs::Is(w.error(), ErrConnectionReset())) << w.error().Text();
  EXPECT_TRUE(w.error().Text().starts_with("accept quic ")) << w.error().Text();
  // The stored failure is what every later caller gets.
  uint8_t buf[1];
  auto r = (*server)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), errs::Eof()));
}

// A peer that resets its stream mid-call: the blocked Read fails at once as a connection reset
// (what the RPC layers end a TCP connection on), and so do writes.
TEST(Quic, PeerStreamResetIsAConnectionReset) {
  Fixture f;
  auto session = f.RawClient();
  ASSERT_TRUE(session) << session.error().Text();
  const uint8_t call[] = {'c'};
  ASSERT_TRUE((*session)->Write(call));
  auto server = f.ln->Accept(Bounded());
  ASSERT_TRUE(server);
  ASSERT_FALSE((*server)->SetDeadline(steady_clock::now() + std::chrono::seconds(10)));
  uint8_t buf[16];
  ASSERT_TRUE((*server)->Read(buf));
  std::jthread reset([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*session)->ResetStream(3);
  });
  auto r = (*server)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrConnectionReset())) << r.error().Text();
  EXPECT_TRUE(errs::Is(r.error(), quicnet::ErrStreamReset())) << r.error().Text();
  EXPECT_FALSE(net::IsTimeout(r.error())) << r.error().Text();
  auto w = (*server)->Write(call);
  ASSERT_FALSE(w);
  EXPECT_TRUE(errs::Is(w.error(), ErrConnectionReset())) << w.error().Text();
  EXPECT_TRUE(w.error().Text().starts_with("write quic ")) << w.error().Text();
}

// Close after a large write: the peer reads every byte, then the end of the stream.
TEST(Quic, CloseAfterALargeWriteDeliversEveryByte) {
  Fixture f;
  auto [client, server] = f.Connect();
  ASSERT_TRUE(client && server);
  std::vector<uint8_t> big(6 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + (i >> 16));
  std::vector<uint8_t> got;
  errs::Error end;
  std::jthread reader([&] {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto n = server->Read(buf);
      if (!n) {
        end = n.error();
        return;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
  });
  ASSERT_TRUE(client->Write(big));
  ASSERT_FALSE(client->Close());
  // The last connection of its connector: dropping it waits for the close to finish.
  client.reset();
  reader.join();
  EXPECT_TRUE(errs::Is(end, errs::Eof())) << end.Text();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST(Quic, Deadlines) {
  Fixture f;
  auto [client, server] = f.Connect();
  ASSERT_TRUE(client && server);
  const uint8_t b[] = {'x'};
  ASSERT_FALSE(server->SetReadDeadline(steady_clock::now() + std::chrono::milliseconds(30)));
  uint8_t buf[1];
  auto r = server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error()));
  // A later deadline makes the connection usable again.
  ASSERT_FALSE(server->SetReadDeadline(steady_clock::time_point::max()));
  ASSERT_TRUE(client->Write(b));
  EXPECT_EQ(ReadSome(*server), "x");
}

TEST(TimedConn, MinimumDurations) {
  struct Case {
    size_t n;
    int64_t rate;
    int64_t ns;
  } cases[] = {
      {500, 1000, 500'000'000}, {1, 3, 333'333'333}, {10, 0, 0}, {10, -1, 0}, {0, 1000, 0}, {7, 1'000'000'000, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timedConn::MinDuration(c.n, c.rate).count(), c.ns) << c.n << " at " << c.rate;
  }
}

TEST(TimedConn, WriteOfHalfTheRateTakesHalfASecond) {
  Fixture f;
  auto connector = NewDefaultConnector();
  connector->SetTransferRate(1000);
  EXPECT_EQ(connector->TransferRate().Int64(), 1000);
  auto client = connector->DialContext(Bounded(), f.Client(), f.ln->Addr());
  ASSERT_TRUE(client);
  std::vector<uint8_t> data(500, 'a');
  auto start = steady_clock::now();
  ASSERT_TRUE((*client)->Write(data));
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(Registry, QuicReplacesInPlace) {
  Init();
  auto types = rpc::CandidateConnectorTypes();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0].name, "tcp");
  EXPECT_EQ(types[1].name, "quic");
  EXPECT_EQ(types[1].priority, 20);
  rpc::RegisterCandidateConnectorType("quic", types[1].factory, 5);
  auto again = rpc::CandidateConnectorTypes();
  ASSERT_EQ(again.size(), types.size());
  EXPECT_EQ(again[1].name, "quic");
  EXPECT_EQ(again[1].priority, 5);
  Init();
  EXPECT_EQ(rpc::CandidateConnectorTypes()[1].priority, 20);
}

}  // namespace
}  // namespace quic
