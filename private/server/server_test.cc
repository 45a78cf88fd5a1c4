#include "private/server/server.h"

#include "common/rpc/dial.h"
#include "common/rpc/quic/quic.h"
#include "platform/metrics/metrics.h"
#include "platform/quicnet/quicnet.h"
#include "platform/udp/udp.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "common/identity/identity.h"
#include "common/peertls/peertls.h"
#include "private/revocation/revocation.h"
#include "testutil/certs.h"
#include "testutil/vreltest/vreltest.h"
#include "vrel/vrelconn/conn.h"
#include "vrel/vrelctx/tracker.h"
#include "vrel/vrelmigrate/vrelmigrate.h"
#include "testutil/tempdir.h"

namespace server {
namespace {

using vreltest::BytesMessage;

using testutil::TempDir;

identity::FullIdentity Ident(const testutil::Chain& chain) {
  auto ident = identity::FullIdentityFromPEM(chain.ChainPEM(), chain.KeyPEM());
  EXPECT_TRUE(ident) << ident.error().Text();
  return *ident;
}

// A test service: "Who" answers the node ID the server verified for the caller; "Wait" holds
// the call until the test releases it; "Echo" answers what it was sent.
struct Service {
  std::latch* entered = nullptr;
  context::Context release = context::Background();
};

vrel::MethodEntry Entry(std::string rpc,
                        std::function<errs::Result<std::unique_ptr<vrel::Message>>(Service&, const context::Context&)> fn) {
  return {.rpc = std::move(rpc),
          .encoding = &vreltest::Bytes(),
          .receiver = [fn](const std::any& srv, const context::Context& ctx, vrel::Message*,
                           vrel::Stream*) { return fn(*std::any_cast<Service*>(srv), ctx); },
          .method = {.num_params = 3, .num_results = 2, .new_request = [] { return std::make_unique<BytesMessage>(); },
                     .type_name = "func(*Service, context.Context, *Bytes) (*Bytes, error)"},
          .ok = true};
}

class Description : public vrel::Description {
 public:
  int NumMethods() const override { return 3; }
  vrel::MethodEntry Method(int i) const override {
    if (i == 0) {
      return Entry("/test.Svc/Who", [](Service&, const context::Context& ctx) -> errs::Result<std::unique_ptr<vrel::Message>> {
        auto chain = PeerCertificates(ctx);
        if (chain.empty()) return errs::Unexpected(errs::New("not a TLS connection"));
        auto certs = pkcrypto::CertsFromDER(chain);
        if (!certs) return errs::Unexpected(certs.error());
        auto peer = identity::PeerIdentityFromChain(*certs);
        if (!peer) return errs::Unexpected(peer.error());
        return std::make_unique<BytesMessage>(peer->ID.String());
      });
    }
    if (i == 1) {
      return Entry("/test.Svc/Wait", [](Service& s, const context::Context& ctx) -> errs::Result<std::unique_ptr<vrel::Message>> {
        s.entered->count_down();
        while (!s.release.Done() && !ctx.Done()) s.release.WaitFor(std::chrono::milliseconds(5));
        return std::make_unique<BytesMessage>("done");
      });
    }
    if (i == 2) {
      vrel::MethodEntry e = Entry("/test.Svc/Echo", nullptr);
      e.receiver = [](const std::any&, const context::Context&, vrel::Message* in,
                      vrel::Stream*) -> errs::Result<std::unique_ptr<vrel::Message>> {
        return std::make_unique<BytesMessage>(static_cast<BytesMessage*>(in)->Text());
      };
      return e;
    }
    return {};
  }
};

// Every wait of these tests ends by this bound, so a broken server fails them instead of
// hanging them.
context::Context Bound() { return context::WithTimeout(context::Background(), std::chrono::seconds(20)).first; }

vrelconn::Options ClientOptions() {
  vrelconn::Options o;
  o.Manager.WriterBufferSize = 64000;
  o.Manager.Stream.SplitSize = 7936;
  o.Manager.SoftCancel = true;
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = revocation::OpenDB(context::Background(), "bolt://" + dir_.path() + "/revocations.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    server_chain_ = testutil::NewChain();
    client_chain_ = testutil::NewChain();
  }

  std::shared_ptr<tlsopts::Options> Opts(const testutil::Chain& chain) {
    tlsopts::Config cfg;
    cfg.UsePeerCAWhitelist = false;
    auto o = tlsopts::NewOptions(Ident(chain), cfg, db_);
    EXPECT_TRUE(o) << o.error().Text();
    return *o;
  }

  Config ServerConfig() {
    Config c;
    c.Address = "127.0.0.1:0";
    c.PrivateAddress = "";
    c.DisableQUIC = true;
    c.TCPFastOpen = false;
    c.DebouncingEnabled = false;
    c.NoiseCipher = "";
    // "Wait" holds its call until the test releases it: not on an event loop.
    c.RunsLong = [](std::string_view rpc) { return rpc == "/test.Svc/Wait"; };
    c.Workers = 8;  // four held at once
    return c;
  }

  void Start(std::shared_ptr<tlsopts::Options> opts, Config cfg = {}) {
    auto s = New(logger::Nop(), std::move(opts), cfg.Address == ":7777" ? ServerConfig() : cfg);
    ASSERT_TRUE(s) << s.error().Text();
    srv_ = std::move(*s);
    ASSERT_FALSE(srv_->VREL().Register(&svc_, Description()));
    runner_ = std::thread([this] { run_err_ = srv_->Run(context::Background()); });
  }

  void TearDown() override {
    if (srv_) {
      EXPECT_FALSE(srv_->Close());
      runner_.join();
      EXPECT_FALSE(run_err_) << run_err_.Text();
    }
  }

  // A vrel connection over TLS behind the "VREL!!!1" header, checking the server's node ID.
  errs::Result<std::unique_ptr<vrelconn::Conn>> DialTLS(const testutil::Chain& client) {
    auto tcp = net::Dial(context::Background(), "tcp", srv_->Addr());
    if (!tcp) return errs::Unexpected(tcp.error());
    auto cfg = Opts(client)->ClientTLSConfig(Ident(server_chain_).ID);
    if (!cfg) return errs::Unexpected(cfg.error());
    auto tc = tls::Conn::Client(vrelmigrate::NewHeaderConn(std::move(*tcp), std::string(vrelmigrate::VRELHeader)), *cfg);
    if (auto err = tc->Handshake(Bound())) return errs::Unexpected(err);
    return std::make_unique<vrelconn::Conn>(std::shared_ptr<vrel::Transport>(std::move(tc)), ClientOptions());
  }

  // A vrel connection over QUIC to the server's UDP socket (the TCP port), checking its node ID.
  errs::Result<std::unique_ptr<vrelconn::Conn>> DialQUIC(const testutil::Chain& client,
                                                         std::optional<quarn::NodeID> expect = std::nullopt) {
    auto cfg = Opts(client)->ClientTLSConfig(expect ? *expect : Ident(server_chain_).ID);
    if (!cfg) return errs::Unexpected(cfg.error());
    auto qc = quic::NewDefaultConnector()->DialContext(Bound(), *cfg, srv_->Addr());
    if (!qc) return errs::Unexpected(qc.error());
    return std::make_unique<vrelconn::Conn>(std::shared_ptr<vrel::Transport>(std::move(*qc)), ClientOptions());
  }

  errs::Result<std::string> Call(vrelconn::Conn& c, std::string_view rpc) {
    BytesMessage in("hi"), out;
    if (auto err = c.Invoke(Bound(), rpc, vreltest::Bytes(), in, out)) return errs::Unexpected(err);
    return out.Text();
  }

  TempDir dir_;
  std::shared_ptr<revocation::DB> db_;
  testutil::Chain server_chain_, client_chain_;
  Service svc_;
  std::unique_ptr<Server> srv_;
  std::thread runner_;
  errs::Error run_err_;
};

TEST_F(ServerTest, TLSCallSeesVerifiedIdentity) {
  Config cfg = ServerConfig();
  cfg.DebouncingEnabled = true;
  Start(Opts(server_chain_), cfg);
  auto c = DialTLS(client_chain_);
  ASSERT_TRUE(c) << c.error().Text();
  for (int i = 0; i < 3; ++i) {
    auto who = Call(**c, "/test.Svc/Who");
    ASSERT_TRUE(who) << who.error().Text();
    EXPECT_EQ(*who, Ident(client_chain_).ID.String());
  }
  auto unknown = Call(**c, "/test.Svc/Nope");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("unknown rpc"), std::string::npos) << unknown.error().Text();
}

// One server, the same endpoints over QUIC and over TLS on the one port.
TEST_F(ServerTest, QUICAndTLSServeTheSameCalls) {
  Config cfg = ServerConfig();
  cfg.DisableQUIC = false;
  Start(Opts(server_chain_), cfg);
  auto q = DialQUIC(client_chain_);
  ASSERT_TRUE(q) << q.error().Text();
  auto t = DialTLS(client_chain_);
  ASSERT_TRUE(t) << t.error().Text();
  for (int i = 0; i < 3; ++i) {
    auto over_quic = Call(**q, "/test.Svc/Who");
    ASSERT_TRUE(over_quic) << over_quic.error().Text();
    auto over_tls = Call(**t, "/test.Svc/Who");
    ASSERT_TRUE(over_tls) << over_tls.error().Text();
    EXPECT_EQ(*over_quic, *over_tls);
    EXPECT_EQ(*over_quic, Ident(client_chain_).ID.String());
  }
  auto unknown = Call(**q, "/test.Svc/Nope");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("unknown rpc"), std::string::npos) << unknown.error().Text();
}

// A peer that TCP refuses is refused over QUIC with the same error.
TEST_F(ServerTest, QUICRefusesWhatTLSRefuses) {
  Config cfg = ServerConfig();
  cfg.DisableQUIC = false;
  auto opts = Opts(server_chain_);
  testutil::Root root = testutil::NewRoot();
  opts->PeerCAWhitelist = std::vector<pkcrypto::Certificate>{root.cert};
  opts->VerificationFuncs.ServerAdd({peertls::VerifyCAWhitelist(opts->PeerCAWhitelist)});
  Start(opts, cfg);
  auto q = DialQUIC(client_chain_);
  if (q) {
    // TLS 1.3: the client may finish before the server refuses; the first call then fails.
    EXPECT_FALSE(Call(**q, "/test.Svc/Who"));
  }
  testutil::ChainOptions under;
  under.root = &root;
  auto ok = DialQUIC(testutil::NewChain(under));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(Call(**ok, "/test.Svc/Who"));
  // The client's check of the node ID: another node's ID fails both dials with one text.
  auto other = Ident(testutil::NewChain()).ID;
  auto over_tls = DialTLS(testutil::NewChain(under));
  ASSERT_TRUE(over_tls);
  auto bad_quic = DialQUIC(testutil::NewChain(under), other);
  ASSERT_FALSE(bad_quic);
  auto tls_cfg = Opts(testutil::NewChain(under))->ClientTLSConfig(other);
  ASSERT_TRUE(tls_cfg);
  auto tcp = net::Dial(context::Background(), "tcp", srv_->Addr());
  ASSERT_TRUE(tcp);
  auto tc = tls::Conn::Client(vrelmigrate::NewHeaderConn(std::move(*tcp), std::string(vrelmigrate::VRELHeader)), *tls_cfg);
  errs::Error bad_tls = tc->Handshake(Bound());
  ASSERT_TRUE(bad_tls);
  EXPECT_NE(bad_quic.error().Text().find(bad_tls.Text()), std::string::npos)
      << bad_quic.error().Text() << " vs " << bad_tls.Text();
}

int64_t Established(std::string_view kind) {
  return metrics::Default()
      .ScopeNamed("common/rpc")
      .GetMeter(fmt::format("hybrid_connector_established_{}_connection", kind))
      .Total();
}

// The node dialer: the QUIC rollout decision lets the hybrid connector race "tcp" and "quic";
// QUIC wins when it is there (TCP is slowed here so the race has one outcome), TCP when the
// node has no UDP socket, and a dial kept off QUIC never tries it.
TEST_F(ServerTest, DialerRacesQUICAndTCP) {
  quic::Init();
  auto dialer = [&] {
    rpc::Dialer d = rpc::NewDefaultDialer(Opts(client_chain_));
    auto hybrid = std::make_shared<rpc::HybridConnector>();
    hybrid->AddCandidateConnector("tcp", rpc::NewDefaultTCPConnector([](const context::Context& ctx, std::string_view network,
                                                                          std::string_view address)
                                                                           -> errs::Result<std::unique_ptr<net::Conn>> {
                                    (void)ctx.WaitFor(std::chrono::milliseconds(300));
                                    auto c = net::Dial(context::Background(), network, address);
                                    if (!c) return errs::Unexpected(c.error());
                                    return std::unique_ptr<net::Conn>(std::move(*c));
                                  }),
                                  10);
    for (auto& t : rpc::CandidateConnectorTypes()) {
      if (t.name == "quic") hybrid->AddCandidateConnector(t.name, t.factory(), t.priority);
    }
    d.Connector = hybrid;
    return d;
  };
  auto call = [&](int percent) -> errs::Result<std::string> {
    quarn::NodeURL url;
    url.ID = Ident(server_chain_).ID;
    url.Address = srv_->Addr();
    auto ctx = rpc::WithQUICRolloutPercent(Bound(), percent);
    auto c = dialer().DialNodeURL(ctx, url);
    if (!c) return errs::Unexpected(c.error());
    BytesMessage in("hi"), out;
    if (auto err = (*c)->Invoke(ctx, "/test.Svc/Who", vreltest::Bytes(), in, out)) return errs::Unexpected(err);
    (void)(*c)->Close();
    return out.Text();
  };

  Config cfg = ServerConfig();
  cfg.DisableQUIC = false;
  Start(Opts(server_chain_), cfg);
  int64_t quic_before = Established("quic"), tcp_before = Established("tcp");
  auto r = call(100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Ident(client_chain_).ID.String());
  EXPECT_EQ(Established("quic"), quic_before + 1);
  EXPECT_EQ(Established("tcp"), tcp_before);
  r = call(-1);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Established("quic"), quic_before + 1);
  EXPECT_EQ(Established("tcp"), tcp_before + 1);

  // A node without QUIC: the QUIC attempt gets no answer and TCP is kept.
  EXPECT_FALSE(srv_->Close());
  runner_.join();
  srv_.reset();
  Start(Opts(server_chain_));
  r = call(100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Established("quic"), quic_before + 1);
  EXPECT_EQ(Established("tcp"), tcp_before + 2);
}

TEST_F(ServerTest, NoiseCallReachesEmptyRouter) {
  Start(Opts(server_chain_));
  auto tcp = net::Dial(context::Background(), "tcp", srv_->Addr());
  ASSERT_TRUE(tcp);
  auto conf = noise::ProtoToConfig(pb::NoiseProtocol_NOISE_IK_25519_CHACHAPOLY_BLAKE2B);
  ASSERT_TRUE(conf);
  conf->initiator = true;
  auto kp = noise::KeyPair::Generate();
  ASSERT_TRUE(kp);
  conf->static_keypair = *kp;
  const auto& pub = srv_->NoiseConfig().static_keypair.public_key;
  conf->peer_static.assign(pub.begin(), pub.end());
  // The server offers ChaCha here ("" is auto, and the client picks the same suite as the server).
  if (srv_->NoiseConfig().suite.cipher == noise::Cipher::kAESGCM) conf->suite.cipher = noise::Cipher::kAESGCM;
  auto nc = std::make_shared<noise::Conn>(
      vrelmigrate::NewHeaderConn(std::move(*tcp), std::string(vrelmigrate::VRELNoiseHeader)), *conf, nullptr,
      std::chrono::seconds(10));
  vrelconn::Conn c(nc, ClientOptions());
  auto r = Call(c, "/test.Svc/Who");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("unknown rpc"), std::string::npos) << r.error().Text();
  // Still usable: the router's refusal is a call error, not a connection error.
  auto r2 = Call(c, "/test.Svc/Who");
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Text().find("unknown rpc"), std::string::npos) << r2.error().Text();
}

TEST_F(ServerTest, AllowListRefusesPeer) {
  auto opts = Opts(server_chain_);
  testutil::Root root = testutil::NewRoot();
  opts->PeerCAWhitelist = std::vector<pkcrypto::Certificate>{root.cert};
  opts->VerificationFuncs.ServerAdd({peertls::VerifyCAWhitelist(opts->PeerCAWhitelist)});
  Start(opts);
  auto c = DialTLS(client_chain_);
  if (c) {
    // TLS 1.3: the client may finish before the server refuses; the first call then fails.
    auto r = Call(**c, "/test.Svc/Who");
    EXPECT_FALSE(r);
  }
  testutil::ChainOptions under;
  under.root = &root;
  auto ok = DialTLS(testutil::NewChain(under));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(Call(**ok, "/test.Svc/Who"));
}

// A raw TCP peer whose reads end by themselves after a bound, so a server that fails to close
// it fails the test instead of hanging it.
struct RawPeer {
  explicit RawPeer(const std::string& addr) {
    auto c = net::Dial(context::Background(), "tcp", addr);
    EXPECT_TRUE(c) << c.error().Text();
    if (c) conn = std::move(*c);
    std::tie(bound, cancel) = context::WithTimeout(context::Background(), std::chrono::seconds(20));
    if (conn) conn->CloseOnDone(bound);
  }
  ~RawPeer() { cancel(); }
  bool Send(std::string_view s) {
    return conn && conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // True when the server closed the connection (end of input or a reset), not the bound.
  bool ClosedByServer() {
    if (!conn) return false;
    uint8_t b[64];
    for (;;) {
      auto n = conn->Read(b);
      if (n) continue;
      return !errs::Is(n.error(), net::ErrClosed());
    }
  }
  std::unique_ptr<net::FdConn> conn;
  context::Context bound;
  context::CancelFunc cancel;
};

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ServerTest, UnknownHeaderAndSilentPeerAreClosed) {
  Config cfg = ServerConfig();
  cfg.HandshakeTimeout = std::chrono::milliseconds(200);
  Start(Opts(server_chain_), cfg);
  struct Case {
    std::string name, send;
  };
  // Closed at once (no route), or after the handshake time-out (header, then nothing; a part of
  // a header; nothing at all; a Noise header and half a frame).
  std::vector<Case> cases = {{"unknown header", "GET / HT"},
                             {"TLS header only", std::string(vrelmigrate::VRELHeader)},
                             {"Noise header only", std::string(vrelmigrate::VRELNoiseHeader)},
                             {"half a header", "VREL"},
                             {"silent", ""},
                             {"Noise header, half a frame", std::string(vrelmigrate::VRELNoiseHeader) + "\x80\x00\x01"},
                             {"Noise frame without its marker", std::string(vrelmigrate::VRELNoiseHeader) + "\x17\x00\x00\x01x"},
                             {"TLS header, no ClientHello", std::string(vrelmigrate::VRELHeader) + "not tls at all"}};
  for (const Case& c : cases) {
    RawPeer p(srv_->Addr());
    ASSERT_TRUE(c.send.empty() || p.Send(c.send)) << c.name;
    EXPECT_TRUE(p.ClosedByServer()) << c.name;
  }
}

// Hundreds of peers that never finish their handshake hold no thread each and do not keep an
// authenticated client from being served; the handshake time-out closes every one of them.
TEST_F(ServerTest, BurstOfSilentAndHeaderOnlyPeersBesideAnAuthenticatedClient) {
  Config cfg = ServerConfig();
  cfg.HandshakeTimeout = std::chrono::milliseconds(1500);
  Start(Opts(server_chain_), cfg);
  auto warm = DialTLS(client_chain_);
  ASSERT_TRUE(warm) << warm.error().Text();
  ASSERT_TRUE(Call(**warm, "/test.Svc/Who"));
  int threads_before = ThreadCount();

  constexpr int kPeers = 300;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>(srv_->Addr()));
    std::string_view header = i % 3 == 1 ? vrelmigrate::VRELHeader : vrelmigrate::VRELNoiseHeader;
    if (i % 3 != 0) {
      ASSERT_TRUE(peers.back()->Send(header));
    }
  }
  auto ok = DialTLS(client_chain_);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(Call(**ok, "/test.Svc/Who"));
  // The server starts no thread for a connection; the bound leaves room for the client side.
  EXPECT_LT(ThreadCount() - threads_before, 16);
  int closed = 0;
  for (auto& p : peers) closed += p->ClosedByServer() ? 1 : 0;
  EXPECT_EQ(closed, kPeers);
  // Still served after the burst, on the old connection too.
  EXPECT_TRUE(Call(**ok, "/test.Svc/Who"));
  EXPECT_TRUE(Call(**warm, "/test.Svc/Who"));
}

// Out of descriptors: accepting pauses instead of stopping the server, and resumes once
// descriptors are free again.
TEST_F(ServerTest, AcceptingPausesAtTheDescriptorLimitAndResumes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check memory, and this test takes them away";
#endif
  Start(Opts(server_chain_));
  auto warm = DialTLS(client_chain_);  // the server runs: its loops are made
  ASSERT_TRUE(warm) << warm.error().Text();
  ASSERT_TRUE(Call(**warm, "/test.Svc/Who"));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open + 24);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Peers and their accepted ends share the process's descriptors: the server runs out.
  std::vector<std::unique_ptr<net::FdConn>> peers;
  for (int i = 0; i < 40; ++i) {
    auto c = net::Dial(context::Background(), "tcp", srv_->Addr());
    if (c) peers.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the front meets the limit
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  peers.clear();
  auto ok = DialTLS(client_chain_);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(Call(**ok, "/test.Svc/Who"));
}

// QUIC connections are served on the loops: many of them add no thread, answers larger than
// the flow-control windows go through, and closing the server ends the live ones.
TEST_F(ServerTest, QUICConnectionsAreServedOnTheLoops) {
  Config cfg = ServerConfig();
  cfg.DisableQUIC = false;
  Start(Opts(server_chain_), cfg);
  auto warm = DialQUIC(client_chain_);
  ASSERT_TRUE(warm) << warm.error().Text();
  ASSERT_TRUE(Call(**warm, "/test.Svc/Who"));
  int threads_before = ThreadCount();

  auto connector = quic::NewDefaultConnector();
  auto ccfg = Opts(client_chain_)->ClientTLSConfig(Ident(server_chain_).ID);
  ASSERT_TRUE(ccfg);
  constexpr int kConns = 40;
  std::vector<std::unique_ptr<vrelconn::Conn>> conns;
  for (int i = 0; i < kConns; ++i) {
    auto qc = connector->DialContext(Bound(), *ccfg, srv_->Addr());
    ASSERT_TRUE(qc) << qc.error().Text();
    conns.push_back(std::make_unique<vrelconn::Conn>(std::shared_ptr<vrel::Transport>(std::move(*qc)), ClientOptions()));
  }
  for (auto& c : conns) {
    auto who = Call(*c, "/test.Svc/Who");
    ASSERT_TRUE(who) << who.error().Text();
    EXPECT_EQ(*who, Ident(client_chain_).ID.String());
  }
  // The client's loop adds a thread or two; the connections add none on the server.
  EXPECT_LT(ThreadCount() - threads_before, 6);

  std::string big(3 << 20, 'q');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  BytesMessage in(big), out;
  ASSERT_FALSE(conns[0]->Invoke(Bound(), "/test.Svc/Echo", vreltest::Bytes(), in, out));
  EXPECT_TRUE(out.Text() == big);
  // Closed clients leave the others served.
  // How a hang-up went is not what is checked here: the others being served is.
  for (int i = 1; i < kConns; i += 2) (void)conns[static_cast<size_t>(i)]->Close();
  EXPECT_TRUE(Call(*conns[2], "/test.Svc/Who"));

  EXPECT_FALSE(srv_->Close());
  runner_.join();
  EXPECT_FALSE(run_err_) << run_err_.Text();
  srv_.reset();
  EXPECT_FALSE(Call(*conns[0], "/test.Svc/Who"));
  EXPECT_FALSE(Call(**warm, "/test.Svc/Who"));
}

// A vrel client whose QUIC peer resets its stream mid-call: the call fails at once as over a
// TCP reset (the connection is closed), not at the idle time-out.
TEST_F(ServerTest, QUICStreamResetMidCallEndsTheClientsConnection) {
  tls::Settings ss;
  ss.certificate = tls::Certificate{server_chain_.Raw(), server_chain_.leaf_key.shared()};
  ss.client_auth = tls::ClientAuth::kRequireAny;
  ss.verify_peer = [](std::span<const tls::DER>) { return errs::Error(); };
  ss.alpn = {std::string(quic::kALPN)};
  auto sock = udp::Listen("127.0.0.1:0");
  ASSERT_TRUE(sock);
  auto peer = quicnet::Listener::Listen((*sock)->Fd(), tls::Config::NewServer(std::move(ss)).value(), {}, nullptr);
  ASSERT_TRUE(peer) << peer.error().Text();
  // The peer reads the start of the call, then resets.
  std::jthread resetter([&] {
    auto c = (*peer)->Accept(Bound());
    if (!c || (*c)->AcceptStream(Bound())) return;
    uint8_t b[64];
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if ((*c)->Read(b)) (*c)->ResetStream(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reset goes out before the close
  });
  auto cfg = Opts(client_chain_)->ClientTLSConfig(Ident(server_chain_).ID);
  ASSERT_TRUE(cfg);
  auto qc = quic::NewDefaultConnector()->DialContext(Bound(), *cfg, (*peer)->Addr());
  ASSERT_TRUE(qc) << qc.error().Text();
  vrelconn::Conn conn(std::shared_ptr<vrel::Transport>(std::move(*qc)), ClientOptions());
  auto r = Call(conn, "/test.Svc/Who");
  ASSERT_FALSE(r);
  EXPECT_TRUE(vrel::kClosedError.Has(r.error())) << r.error().Text();
  EXPECT_TRUE(errs::Is(r.error(), quicnet::ErrStreamReset())) << r.error().Text();
  resetter.join();
  (void)conn.Close();
  (void)(*peer)->Close();
}

TEST_F(ServerTest, CloseWhileCallsRun) {
  std::latch entered(4);
  svc_.entered = &entered;
  auto [release, release_fn] = context::WithCancel(context::Background());
  svc_.release = release;
  Start(Opts(server_chain_));
  std::vector<std::unique_ptr<vrelconn::Conn>> conns;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    auto c = DialTLS(client_chain_);
    ASSERT_TRUE(c) << c.error().Text();
    conns.push_back(std::move(*c));
  }
  for (auto& c : conns) callers.emplace_back([&, cp = c.get()] { (void)Call(*cp, "/test.Svc/Wait"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!entered.try_wait() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!entered.try_wait()) {
    release_fn();  // so the callers end and the failure is reported, not a hang
    ADD_FAILURE() << "the calls did not all start";
  }
  std::thread closer([&] { EXPECT_FALSE(srv_->Close()); });
  release_fn();
  closer.join();
  for (auto& t : callers) t.join();
  runner_.join();
  EXPECT_FALSE(run_err_) << run_err_.Text();
  EXPECT_EQ(srv_->Run(context::Background()).Text(), "server closed");
  srv_.reset();
}

// The public port's sockets: with port "0" a UDP port already taken makes both sockets be made
// again; with a fixed port, or another failure, the first failure is returned and the TCP
// listener closed.
TEST(ListenPublicTest, RetriesOnlyATakenUDPPortOfPortZero) {
  struct Case {
    std::string name, address;
    int taken;          // UDP listens that fail as "address in use" before one works
    bool other_error;   // the first UDP listen fails otherwise
    int want_tcp;       // TCP listens made
    bool ok;
  };
  const int kMax = kPublicListenRetries;
  std::vector<Case> cases = {
      {"free at once", "127.0.0.1:0", 0, false, 1, true},
      {"taken twice", "127.0.0.1:0", 2, false, 3, true},
      {"taken on every try", "127.0.0.1:0", 100, false, kMax + 1, false},
      {"fixed port taken", "127.0.0.1:FIXED", 1, false, 1, false},
      {"other failure", "127.0.0.1:0", 0, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string address = c.address;
    if (auto at = address.find("FIXED"); at != std::string::npos) {
      auto probe = net::Listen("tcp", "127.0.0.1:0");
      ASSERT_TRUE(probe);
      std::string port((*probe)->Addr().substr((*probe)->Addr().rfind(':') + 1));
      (void)(*probe)->Close();
      address.replace(at, 5, port);
    }
    Config cfg;
    cfg.Address = address;
    int tcp_listens = 0, udp_listens = 0;
    std::vector<std::string> tcp_addrs;
    std::vector<net::Listener*> open_tcp;
    auto sockets = ListenPublic(
        cfg,
        [&](std::string_view addr) -> errs::Result<std::unique_ptr<net::Listener>> {
          ++tcp_listens;
          auto l = net::Listen("tcp", addr);
          if (l) tcp_addrs.push_back((*l)->Addr());
          return l;
        },
        [&](std::string_view addr) -> errs::Result<std::unique_ptr<udp::Socket>> {
          ++udp_listens;
          if (c.other_error) return errs::Unexpected(errs::New("no sockets today"));
          if (udp_listens <= c.taken) {
            return errs::Unexpected(errs::WithCause(fmt::format("listen udp {}: taken", addr), udp::ErrAddressInUse()));
          }
          return udp::Listen(addr);
        });
    EXPECT_EQ(tcp_listens, c.want_tcp);
    EXPECT_EQ(sockets.has_value(), c.ok);
    // Every TCP listener but the one handed out is closed: its port can be bound again.
    size_t kept = sockets ? 1 : 0;
    for (size_t i = 0; i + kept < tcp_addrs.size(); ++i) {
      auto again = net::Listen("tcp", tcp_addrs[i]);
      EXPECT_TRUE(again) << tcp_addrs[i];
    }
    if (sockets) {
      ASSERT_TRUE(sockets->tcp && sockets->udp);
      EXPECT_EQ(sockets->tcp->Addr(), sockets->udp->LocalAddr());
    } else if (!c.other_error) {
      EXPECT_TRUE(udp::IsAddressInUse(sockets.error())) << sockets.error().Text();
    }
  }
}

// TLS options of a node, with the revocation store in `dir`.
errs::Result<std::shared_ptr<tlsopts::Options>> OptionsOutsideFixture(TempDir& dir, const testutil::Chain& chain) {
  auto db = revocation::OpenDB(context::Background(), "bolt://" + dir.path() + "/revocations.db");
  if (!db) return errs::Unexpected(db.error());
  tlsopts::Config tc;
  tc.UsePeerCAWhitelist = false;
  return tlsopts::NewOptions(Ident(chain), tc, *db);
}

// The listening server with QUIC on, on a fixed port whose UDP side is taken: New fails with
// the bind's error and leaves the TCP port free.
TEST(ListenPublicTest, NewFailsWhenTheUDPPortIsTaken) {
  TempDir dir;
  auto opts = OptionsOutsideFixture(dir, testutil::NewChain());
  ASSERT_TRUE(opts);
  // A UDP port held here whose TCP side is free.
  std::unique_ptr<udp::Socket> taken;
  for (int i = 0; i < 50 && !taken; ++i) {
    auto u = udp::Listen("127.0.0.1:0");
    ASSERT_TRUE(u);
    if (auto t = net::Listen("tcp", (*u)->LocalAddr())) {
      (void)(*t)->Close();
      taken = std::move(*u);
    }
  }
  ASSERT_TRUE(taken);
  Config cfg;
  cfg.Address = taken->LocalAddr();
  cfg.PrivateAddress = "";
  cfg.TCPFastOpen = false;
  auto s = New(logger::Nop(), *opts, cfg);
  ASSERT_FALSE(s);
  EXPECT_TRUE(udp::IsAddressInUse(s.error())) << s.error().Text();
  EXPECT_TRUE(net::Listen("tcp", cfg.Address));
}

TEST(ServerConfigTest, NoiseCipherChecked) {
  TempDir dir;
  auto db = revocation::OpenDB(context::Background(), "bolt://" + dir.path() + "/revocations.db");
  ASSERT_TRUE(db);
  tlsopts::Config tc;
  tc.UsePeerCAWhitelist = false;
  auto chain = testutil::NewChain();
  auto opts = tlsopts::NewOptions(Ident(chain), tc, *db);
  ASSERT_TRUE(opts);
  Config c;
  c.Address = "127.0.0.1:0";
  c.PrivateAddress = "";
  c.DisableQUIC = true;
  c.TCPFastOpen = false;
  c.NoiseCipher = "AES";
  auto s = New(logger::Nop(), *opts, c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "server: unknown noise cipher \"AES\", expected auto, chacha or aes");
  // The same identity gives the same Noise key under either cipher.
  c.NoiseCipher = "aes";
  auto a = New(logger::Nop(), *opts, c);
  c.NoiseCipher = "chacha";
  auto b = New(logger::Nop(), *opts, c);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->NoiseConfig().static_keypair.public_key, (*b)->NoiseConfig().static_keypair.public_key);
  EXPECT_EQ((*a)->NoiseConfig().suite.cipher, noise::Cipher::kAESGCM);
  EXPECT_EQ((*b)->NoiseConfig().suite.cipher, noise::Cipher::kChaChaPoly);
  // Disabled TCP: nothing bound, Run waits for Close.
  c.DisableTCP = true;
  auto none = New(logger::Nop(), *opts, c);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Addr(), "");
  std::thread r([&] { EXPECT_FALSE((*none)->Run(context::Background())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE((*none)->Close());
  r.join();
}

}  // namespace
}  // namespace server
