/*
 * Checks the dialer at three depths: the rollout decision by itself, the route of each dial as
 * seen by a connector that refuses every attempt, and real calls over loopback to a job queue
 * server that speaks either TLS or Noise. A dial alone connects nothing, so the tests make a call
 * on the handle before they expect a connection or a connection error. The always-QUIC set is
 * process-wide state, so tests that fill it empty it again at the end; rollout percentages travel
 * in the context and need no such cleanup.
 */
#include "common/rpc/dial.h"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>

#include "common/identity/identity.h"
#include "platform/loop/loop.h"
#include "private/revocation/revocation.h"
#include "private/server/front.h"
#include "satellite/internalpb/workqueue_client.h"
#include "satellite/internalpb/workqueue_vrel.h"
#include "testutil/certs.h"
#include "testutil/workqstub/workqstub.h"
#include "vrel/vrelmux/mux.h"
#include "vrel/vrelserver/server.h"

namespace rpc {
namespace {

// NoiseInfo stays at its defaults, so a test that wants the Noise route fills in Proto and
// PublicKey itself.
quarn::NodeURL URL(const quarn::NodeID& id, std::string addr) {
  quarn::NodeURL u;
  u.ID = id;
  u.Address = std::move(addr);
  return u;
}

TEST(QUICRollout, Percentage) {
  struct Case {
    const char* env;
    int want;
  };
  // The whole text has to be a number: "12x" gives -1, not 12. Numbers outside 0 to 100 are kept
  // as they are, so -3 and 250 come back unchanged and the decision has to cope with them.
  for (const Case& c : std::vector<Case>{{nullptr, -1}, {"", -1}, {"abc", -1}, {"12x", -1}, {"0", 0}, {"50", 50},
                                         {"-3", -3}, {"100", 100}, {"250", 250}}) {
    EXPECT_EQ(ParseRolloutPercent(c.env), c.want) << (c.env ? c.env : "unset");
  }
}

TEST(QUICRollout, Decision) {
  std::vector<uint8_t> b(32, 0);
  b[0] = 1;
  quarn::NodeID builtin = quarn::NodeIDFromBytes(b).value();
  b[0] = 2;
  quarn::NodeID other = quarn::NodeIDFromBytes(b).value();
  SetAlwaysQUICSetForTesting({builtin});
  auto with = [](int p) { return WithQUICRolloutPercent(context::Background(), p); };
  EXPECT_FALSE(CheckQUICRolloutState(with(-1), builtin));  // off for everyone
  EXPECT_TRUE(CheckQUICRolloutState(with(100), other));
  EXPECT_TRUE(CheckQUICRolloutState(with(150), other));
  // At 0 the set alone decides: its member may use QUIC, the other node may not.
  EXPECT_TRUE(CheckQUICRolloutState(with(0), builtin));
  EXPECT_FALSE(CheckQUICRolloutState(with(0), other));
  // Half of the fresh draws allow it.
  int allowed = 0;
  for (int i = 0; i < 400; i++) allowed += CheckQUICRolloutState(with(50), other) ? 1 : 0;
  // 400 draws at one half give 200 on average with a standard deviation of 10, so limits of 100
  // and 300 leave ten deviations each way and chance alone will practically not fail the test.
  EXPECT_GT(allowed, 100);
  EXPECT_LT(allowed, 300);
  EXPECT_EQ(QUICRolloutPercent(with(50)), 50);
  EXPECT_FALSE(QUICRolloutPercent(context::Background()));
  SetAlwaysQUICSetForTesting({});
}

TEST(Dialer, Defaults) {
  Dialer d = NewDefaultDialer(nullptr);
  EXPECT_EQ(d.DialTimeout, std::chrono::seconds(20));
  EXPECT_EQ(d.ConnectionOptions.Manager.WriterBufferSize, 64000);
  EXPECT_EQ(d.ConnectionOptions.Manager.Stream.SplitSize, 7936);
  EXPECT_TRUE(d.ConnectionOptions.Manager.SoftCancel);
  EXPECT_FALSE(d.Pool);
  ASSERT_TRUE(d.Connector);
}

TEST(Dialer, TLSRouteNeedsOptions) {
  Dialer d = NewDefaultDialer(nullptr);
  // With both options off the dial takes the TLS route, and the missing options are reported by
  // the dial itself, before any connection; nothing has to listen on that port.
  auto r = d.DialNodeURL(context::Background(), URL(quarn::NodeID(), "127.0.0.1:1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc: tls options not set when required for this dial");
}

// The listening server's front and an RPC server on event loops, on a loopback port, serving
// the job queue stub on the routes a subclass gives it, as the listening server does.
class LoopServer {
 public:
  LoopServer() : stub_(std::make_shared<workqstub::StubWorkQueue>(1)), server_(mux_, vrelserver::Options{}) {
    EXPECT_FALSE(internalpb::VRELRegisterWorkQueue(mux_, stub_));
    EXPECT_FALSE(pool_.Start(2));
    front_ = std::make_unique<server::Front>(pool_, server::FrontOptions{});  // sized by the running pool
    // Port 0 lets the system pick a free port, which Addr() then reports, so servers of several
    // tests do not collide.
    ln_ = net::Listen("tcp", "127.0.0.1:0").value();
  }
  ~LoopServer() {
    // The order matters. The front goes first so that no new connection is handed to the server,
    // then the shared context is cancelled, then the server waits for the connections still on the
    // loops. The loops stop last, because those connections need them to finish.
    front_->Shutdown();
    cc_.second();
    server_.WaitLoopConns();
    pool_.Stop();
  }
  std::string Addr() const { return ln_->Addr(); }

 protected:
  // Starts accepting; port's routes are set, the socket is filled in.
  void Listen(server::Port port) {
    port.fd = ln_->Fd();
    port.addr = ln_->Addr();
    front_->Listen(std::move(port), [](const errs::Error& err) { ADD_FAILURE() << err.Text(); });
  }
  // The callback a port uses to hand an accepted connection and its codec to the RPC server. It
  // captures this, and passes the same context to each connection, so the one cancel in the
  // destructor reaches them all.
  server::Serve Serving() {
    return [this](loop::Loop& l, int fd, std::unique_ptr<net::Conn> conn, std::unique_ptr<vrelserver::Codec> codec) {
      server_.ServeOnLoop(cc_.first, l, fd, std::move(conn), std::move(codec));
    };
  }

 private:
  std::shared_ptr<workqstub::StubWorkQueue> stub_;
  vrelmux::Mux mux_;
  vrelserver::Server server_;
  loop::Pool pool_;
  // Built in the constructor body, since pool_ has to be started first; declared after pool_, so
  // it is destroyed before it.
  std::unique_ptr<server::Front> front_;
  std::unique_ptr<net::Listener> ln_;
  std::pair<context::Context, context::CancelFunc> cc_ = context::WithCancel(context::Background());
};

// A TLS job queue server: "VREL!!!1" then TLS.
class TLSServer : public LoopServer {
 public:
  explicit TLSServer(const testutil::Chain& chain) {
    auto ident = identity::FullIdentityFromPEM(chain.ChainPEM(), chain.KeyPEM()).value();
    tlsopts::Config cfg;
    // The chains are generated for the test and no whitelist is supplied, so the check is off here
    // and in the client's options.
    cfg.UsePeerCAWhitelist = false;
    opts_ = tlsopts::NewOptions(ident, cfg, std::make_shared<revocation::DB>()).value();
    server::Port port;
    port.tls = opts_->ServerTLSConfig().value();
    port.tls_serve = Serving();
    Listen(std::move(port));
  }

 private:
  std::shared_ptr<tlsopts::Options> opts_;
};

class DialerTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    server_chain_ = testutil::NewChain();
    // The node ID comes from the CA certificate, not the leaf; it is what the client asks for and
    // the handshake compares.
    server_id_ = identity::NodeIDFromCert(server_chain_.ca).value();
    auto client = testutil::NewChain();
    tlsopts::Config cfg;
    cfg.UsePeerCAWhitelist = false;
    client_opts_ = tlsopts::NewOptions(identity::FullIdentityFromPEM(client.ChainPEM(), client.KeyPEM()).value(), cfg,
                                       std::make_shared<revocation::DB>())
                       .value();
  }
  testutil::Chain server_chain_;
  quarn::NodeID server_id_;
  std::shared_ptr<tlsopts::Options> client_opts_;
};

TEST_F(DialerTLS, CallsPeerIdentityAndRefusal) {
  TLSServer server(server_chain_);
  Dialer d = NewDefaultDialer(client_opts_);
  d.Pool = rpcpool::New(rpcpool::Options{10, 2, std::chrono::minutes(2), {}, ""});

  auto conn = d.DialNodeURL(context::Background(), URL(server_id_, server.Addr())).value();
  auto pi = conn->PeerIdentity();
  ASSERT_FALSE(pi);
  EXPECT_EQ(pi.error().Text(), "unknown identity: need to communicate first");
  auto client = internalpb::NewVRELWorkQueueClient(conn);
  internalpb::WorkQueueLengthRequest req;
  // The stub's answer is ten times the placement: 4 gives 40 here, and 2 gives 20 in the Noise
  // test. A right answer shows that the request fields crossed the wire too.
  req.Placement = 4;
  auto resp = client->Len(context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->RepairLength, 40);
  pi = conn->PeerIdentity();
  ASSERT_TRUE(pi) << pi.error().Text();
  EXPECT_EQ(pi->ID, server_id_);
  // A server error arrives with its text.
  auto pop = client->Pop(context::Background(), internalpb::WorkQueuePopRequest{});
  EXPECT_TRUE(pop);
  auto push = client->Push(context::Background(), internalpb::WorkQueuePushRequest{});
  ASSERT_FALSE(push);
  EXPECT_NE(push.error().Text().find("unimplemented"), std::string::npos) << push.error().Text();
  EXPECT_FALSE(conn->Close());

  // Another node ID: the handshake refuses the server.
  quarn::NodeID other = identity::NodeIDFromCert(testutil::NewChain().ca).value();
  // The ID of an unrelated fresh chain. The dial still succeeds, because the peer's certificate is
  // seen only during the first call.
  auto wrong = d.DialNodeURL(context::Background(), URL(other, server.Addr())).value();
  auto bad = internalpb::NewVRELWorkQueueClient(wrong)->Len(context::Background(), req);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("tls peer certificate verification: tlsopts: peer ID did not match requested ID"),
            std::string::npos)
      << bad.error().Text();
  EXPECT_FALSE(d.Pool->Close());
}

TEST_F(DialerTLS, LazyDialAndLatency) {
  Dialer d = NewDefaultDialer(client_opts_);
  // Nothing listens there: the dial succeeds, the call fails.
  auto conn = d.DialNodeURL(context::Background(), URL(server_id_, "127.0.0.1:1"));
  ASSERT_TRUE(conn);
  auto r = internalpb::NewVRELWorkQueueClient(*conn)->Len(context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("rpc: ")) << r.error().Text();

  // The 5 second wait comes before the connection attempt and the call allows 20 ms, so the call
  // ends during the wait. That is why the error is the deadline and not the connection failure
  // seen above.
  d.DialLatency = std::chrono::seconds(5);
  auto slow = d.DialNodeURL(context::Background(), URL(server_id_, "127.0.0.1:1")).value();
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(20));
  auto r2 = internalpb::NewVRELWorkQueueClient(slow)->Len(ctx, {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "rpc: context deadline exceeded");
  EXPECT_FALSE((*conn)->Close());
  EXPECT_FALSE(slow->Close());
}

// A Noise job queue server: "VREL!N!1", answered as the responder; no TLS route.
class NoiseServer : public LoopServer {
 public:
  explicit NoiseServer(const testutil::Chain& chain) {
    auto ident = identity::FullIdentityFromPEM(chain.ChainPEM(), chain.KeyPEM()).value();
    conf_ = noise::GenerateServerConf(pb::NoiseProtocol_NOISE_IK_25519_CHACHAPOLY_BLAKE2B, ident).value();
    server::Port port;
    port.noise = &conf_;
    port.noise_serve = Serving();
    Listen(std::move(port));
  }
  std::vector<uint8_t> PublicKey() const { return {conf_.static_keypair.public_key.begin(), conf_.static_keypair.public_key.end()}; }

 private:
  noise::Config conf_;
};

TEST_F(DialerTLS, NoiseRoute) {
  auto server = std::make_unique<NoiseServer>(server_chain_);
  quarn::NodeURL url = URL(server_id_, server->Addr());
  // Has to select the protocol the server was configured with: the two sides cannot complete a
  // handshake with different ciphers.
  url.NoiseInfo.Proto = 1;
  url.NoiseInfo.PublicKey = server->PublicKey();
  Dialer d = NewDefaultDialer(client_opts_);
  auto ctx = WithQUICRolloutPercent(context::Background(), -1);
  internalpb::WorkQueueLengthRequest req;
  req.Placement = 2;

  // Replay-safe, no QUIC, nothing forced: Noise, without TLS state.
  auto conn = d.DialNode(ctx, url, DialOptions{true, false}).value();
  auto r = internalpb::NewVRELWorkQueueClient(conn)->Len(ctx, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->RepairLength, 20);
  EXPECT_FALSE(conn->State());
  EXPECT_FALSE(conn->Close());

  // A forced connector, or a dial that is not replay-safe, takes the TLS route, which this
  // server does not speak.
  for (auto [c, o] : {std::pair{WithForcedKind(ctx, "tcp"), DialOptions{true, false}}, std::pair{ctx, DialOptions{}}}) {
    auto tls_conn = d.DialNode(c, url, o).value();
    // The call failing is the evidence here: had either dial used Noise, this server would have
    // answered it.
    EXPECT_FALSE(internalpb::NewVRELWorkQueueClient(tls_conn)->Len(c, req));
    EXPECT_FALSE(tls_conn->Close());
  }
  server.reset();
  EXPECT_TRUE(GenerateInitiatorConf(quarn::NoiseInfo{}).error().Text() == "unset noise protocol");
}

// Records the route of every connection attempt and the connector name it was restricted to;
// every attempt fails.
class RouteRecorder : public Connector, public UnencryptedConnector {
 public:
  errs::Result<std::unique_ptr<ConnectorConn>> DialContext(const context::Context& ctx, std::shared_ptr<const tls::Config>,
                                                            std::string_view) override {
    Note("tls", ctx);
    return errs::Unexpected(errs::New("refused"));
  }
  errs::Result<std::unique_ptr<net::Conn>> DialContextUnencrypted(const context::Context& ctx, std::string_view) override {
    Note("unencrypted with header", ctx);
    return errs::Unexpected(errs::New("refused"));
  }
  // Reached only because the recorder also implements UnencryptedConnector; a connector without it
  // fails the Noise route, as the last test shows.
  errs::Result<std::unique_ptr<net::Conn>> DialContextUnencryptedUnprefixed(const context::Context& ctx,
                                                                            std::string_view) override {
    Note("noise", ctx);
    return errs::Unexpected(errs::New("refused"));
  }
  std::vector<std::pair<std::string, std::string>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  void Note(std::string route, const context::Context& ctx) {
    std::lock_guard lock(mu_);
    seen_.emplace_back(std::move(route), ForcedKind(ctx));
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// The Noise route is taken only for a replay-safe dial to a node with Noise information that
// the rollout does not make QUIC-eligible and whose context forces no connector; every
// attempt that is not QUIC-eligible is restricted to "tcp".
TEST_F(DialerTLS, RouteFollowsReplaySafetyNoiseAndQUICEligibility) {
  std::vector<uint8_t> b(32, 0);
  b[0] = 7;
  quarn::NodeID builtin = quarn::NodeIDFromBytes(b).value();
  SetAlwaysQUICSetForTesting({builtin});
  // One dial and the single attempt expected from it. An empty forced leaves the context without a
  // forced connector, and an empty restriction means the attempt was not tied to one.
  struct Case {
    const char* name;
    int percent;
    bool in_builtin_set, replay_safe, noise;
    std::string forced;
    std::string route, restriction;
  };
  // Two rows to trace: a set member at percent 0 is eligible, so it goes to TLS with no
  // restriction; the same node at -1 is not, so it takes Noise and is held to "tcp". A forced
  // connector rules out Noise but keeps its own name, even "quic" at 100.
  const Case cases[] = {
      {"not eligible", -1, false, true, true, "", "noise", "tcp"},
      {"not eligible, percent 0", 0, false, true, true, "", "noise", "tcp"},
      {"eligible by percentage", 100, false, true, true, "", "tls", ""},
      {"eligible by the built-in set", 0, true, true, true, "", "tls", ""},
      {"not eligible even in the set", -1, true, true, true, "", "noise", "tcp"},
      {"forced tcp", -1, false, true, true, "tcp", "tls", "tcp"},
      {"forced other", 100, false, true, true, "quic", "tls", "quic"},
      {"not replay-safe", -1, false, false, true, "", "tls", "tcp"},
      {"no Noise information", -1, false, true, false, "", "tls", "tcp"},
      {"eligible, plain", 100, false, false, false, "", "tls", ""},
  };
  for (const Case& c : cases) {
    auto recorder = std::make_shared<RouteRecorder>();
    Dialer d = NewDefaultDialer(client_opts_);
    d.Connector = recorder;
    quarn::NodeURL url = URL(c.in_builtin_set ? builtin : server_id_, "127.0.0.1:1");
    if (c.noise) {
      url.NoiseInfo.Proto = 1;
      url.NoiseInfo.PublicKey.assign(32, 1);
    }
    context::Context ctx = WithQUICRolloutPercent(context::Background(), c.percent);
    if (!c.forced.empty()) ctx = WithForcedKind(ctx, c.forced);
    auto conn = d.DialNode(ctx, url, DialOptions{c.replay_safe, false});
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Text();
    EXPECT_FALSE(internalpb::NewVRELWorkQueueClient(*conn)->Len(ctx, {})) << c.name;
    // Comparing the whole list also shows that there was exactly one attempt, with no fallback to
    // the other route after the refusal.
    EXPECT_EQ(recorder->Take(), (std::vector<std::pair<std::string, std::string>>{{c.route, c.restriction}})) << c.name;
    EXPECT_FALSE((*conn)->Close());
  }
  SetAlwaysQUICSetForTesting({});
}

// A connector that implements Connector alone cannot serve the Noise route. The dial still
// succeeds, and the first call reports the problem instead of falling back to TLS.
TEST(Dialer, NoiseNeedsUnencryptedConnector) {
  struct OnlyTLS : Connector {
    errs::Result<std::unique_ptr<ConnectorConn>> DialContext(const context::Context&, std::shared_ptr<const tls::Config>,
                                                              std::string_view) override {
      return errs::Unexpected(errs::New("no"));
    }
  };
  Dialer d = NewDefaultDialer(nullptr);
  d.Connector = std::make_shared<OnlyTLS>();
  quarn::NodeURL url = URL(quarn::NodeID(), "127.0.0.1:1");
  url.NoiseInfo.Proto = 1;
  url.NoiseInfo.PublicKey.assign(32, 1);
  auto ctx = WithQUICRolloutPercent(context::Background(), -1);
  auto conn = d.DialNode(ctx, url, DialOptions{true, false}).value();  // no TLS options needed
  auto r = internalpb::NewVRELWorkQueueClient(conn)->Len(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("rpc: unsupported transport type: ")) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(", use TCPConnector")) << r.error().Text();
}

}  // namespace
}  // namespace rpc
