/*
 * Dials nodes for RPC and hands the resulting connections to a pool. DialNode picks a route, Noise
 * or TLS, and gives the pool a key and a dial function; that function may run later and more than
 * once, adjusts its context per attempt, and ends in DialNoiseConn or DialEncryptedConn. Both wrap
 * the raw connection in the form the pool expects. Whether QUIC may be used is decided by a
 * percentage taken from the context or else the environment, with a list of nodes as an exception
 * and a random draw for the rest.
 */
#include "common/rpc/dial.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>

#include "common/rpc/wrappers.h"
#include "platform/metrics/metrics.h"
#include "vrel/vrelmigrate/vrelmigrate.h"

namespace rpc {

namespace {

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("common/rpc");
  return scope;
}

// The address of this constant is the context key; its value is not used.
const int kQUICRolloutPercentKey = 0;

// Set once at start; read without a lock afterwards.
const int64_t kStartNanos =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
std::atomic<uint64_t> g_draws{0};

struct AlwaysQUIC {
  std::mutex mu;
  std::vector<quarn::NodeID> ids;
};
// Allocated once and not freed, so the list stays valid for code that still runs while the process
// shuts down.
AlwaysQUIC& AlwaysQUICSet() {
  // The network's own servers would be listed here; this deployment has none built in.
  static AlwaysQUIC* s = new AlwaysQUIC();
  return *s;
}

// The k-th draw of the process seeds a fresh generator with k times the start time.
int Intn(int n) {
  // With start time S, the first draw gets 0 back from the counter and uses S, the second gets S
  // and uses 2S. The atomic add gives concurrent callers different steps, and unsigned overflow
  // simply wraps.
  uint64_t seed = g_draws.fetch_add(static_cast<uint64_t>(kStartNanos)) + static_cast<uint64_t>(kStartNanos);
  std::mt19937_64 gen(seed);
  // Both bounds are inclusive, so the result is 0 to n - 1, and n must be at least 1.
  return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(gen));
}

// A client connection as the pool sees it.
class RawVrelConn final : public rpcpool::RawConn {
 public:
  explicit RawVrelConn(std::unique_ptr<vrelconn::Conn> conn) : conn_(std::move(conn)) {}
  errs::Error Close() override { return conn_->Close(); }
  bool IsClosed() const override { return conn_->IsClosed(); }
  bool IsUnblocked() const override { return conn_->IsUnblocked(); }
  errs::Error Invoke(const context::Context& ctx, std::string_view rpc, const vrel::Encoding& enc,
                     const vrel::Message& in, vrel::Message& out) override {
    return conn_->Invoke(ctx, rpc, enc, in, out);
  }
  errs::Result<std::shared_ptr<vrel::Stream>> NewStream(const context::Context& ctx, std::string_view rpc,
                                                        const vrel::Encoding& enc) override {
    return conn_->NewStream(ctx, rpc, enc);
  }

 private:
  std::unique_ptr<vrelconn::Conn> conn_;
};

errs::Error WaitLatency(const context::Context& ctx, timeutil::Duration latency) {
  // Without a latency the context is not looked at, so one that is already cancelled passes here
  // and is left to the dial.
  if (latency.count() <= 0) return {};
  if (ctx.WaitFor(latency)) return kError.Wrap(ctx.Err());
  return {};
}

// Applied each time a dial function runs, before it dials.
context::Context PerAttemptContext(const context::Context& in, const quarn::NodeURL& url, const DialOptions& opts,
                                   bool background) {
  context::Context ctx = in;
  // A kind that is already forced is kept and no draw is made.
  if (ForcedKind(ctx).empty() && !CheckQUICRolloutState(ctx, url.ID)) ctx = WithForcedKind(ctx, "tcp");
  if (opts.ForceTCPFastOpenMultidialSupport || (url.DebounceLimit >= 2 && (url.Features & 1) != 0)) {
    ctx = WithTCPFastOpenMultidial(ctx, true);
  }
  if (background) ctx = WithBackgroundQoS(ctx, true);
  return ctx;
}

}  // namespace

int ParseRolloutPercent(const char* value) {
  // -1 is the answer for "no usable number", and callers take a negative percentage to mean that
  // QUIC is off.
  if (value == nullptr || *value == '\0') return -1;
  std::string_view s(value);
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A sign with no digits after it is not a number.
  if (i == s.size()) return -1;
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
    // Checked after each digit, so the value is at most 2^40 before the next multiplication by ten
    // and cannot overflow. Hence "5000" is cut to 1000 below, while "1099511627777", one above
    // 2^40, gives -1.
    if (v > (int64_t(1) << 40)) return -1;  // out of range: not a number
  }
  v = neg ? -v : v;
  if (v > 1000) v = 1000;  // any value of 100 or more means every dial
  return static_cast<int>(v);
}

int ProcessQUICRolloutPercent() {
  // The environment is read at the first call and kept, so a later change of the variable has no
  // effect; use the context value to vary the percentage within a process.
  static const int p = ParseRolloutPercent(std::getenv("QUARN_QUIC_ROLLOUT_PERCENT"));
  return p;
}

context::Context WithQUICRolloutPercent(const context::Context& ctx, int percent) {
  // Stored as an int, and the reader asks for exactly that type. Changing the type on one side
  // alone would make the override look absent, without an error.
  return context::WithValue(ctx, &kQUICRolloutPercentKey, percent);
}

std::optional<int> QUICRolloutPercent(const context::Context& ctx) {
  const std::any* v = ctx.Value(&kQUICRolloutPercentKey);
  if (v == nullptr) return std::nullopt;
  const int* p = std::any_cast<int>(v);
  if (p == nullptr) return std::nullopt;
  return *p;
}

bool InAlwaysQUICSet(const quarn::NodeID& id) {
  AlwaysQUIC& s = AlwaysQUICSet();
  // The lock covers the whole scan, because the list can be replaced while dials are running.
  std::lock_guard lock(s.mu);
  for (const auto& x : s.ids) {
    if (x == id) return true;
  }
  return false;
}

void SetAlwaysQUICSetForTesting(std::vector<quarn::NodeID> ids) {
  AlwaysQUIC& s = AlwaysQUICSet();
  std::lock_guard lock(s.mu);
  s.ids = std::move(ids);
}

bool CheckQUICRolloutState(const context::Context& ctx, const quarn::NodeID& id) {
  // A percentage in the context wins over that of the process, even when it is negative.
  int p = QUICRolloutPercent(ctx).value_or(ProcessQUICRolloutPercent());
  if (p >= 100) return true;
  // Comes before the list, so a negative percentage turns QUIC off for listed nodes too. At 0 the
  // draw can never succeed and listed nodes alone get QUIC.
  if (p < 0) return false;
  if (InAlwaysQUICSet(id)) return true;
  // The draw is 0 to 99: at 30 the values 0 to 29 say yes, which is 30 in 100.
  return Intn(100) < p;
}

vrelmanager::Options NewDefaultManagerOptions() {
  vrelmanager::Options o;
  o.WriterBufferSize = 64000;
  o.Stream.SplitSize = 7936;
  o.SoftCancel = true;
  o.InactivityTimeout = std::chrono::nanoseconds(-1);
  return o;
}

Dialer NewDefaultDialer(std::shared_ptr<const tlsopts::Options> tls_options) {
  Dialer d;
  // May be null: DialNode asks for the options on the TLS route and fails there without them.
  d.TLSOptions = std::move(tls_options);
  d.DialTimeout = std::chrono::seconds(20);
  d.ConnectionOptions.Manager = NewDefaultManagerOptions();
  d.ConnectionOptions.CollectStats = false;
  d.Connector = NewHybridConnector();
  return d;
}

errs::Result<identity::PeerIdentity> Conn::PeerIdentity() const {
  auto st = State();
  // Without a TLS state there are no certificates to read. A connection from DialNoiseConn reports
  // none to the pool.
  if (!st) return errs::Unexpected(errs::New("unknown identity: need to communicate first"));
  auto certs = pkcrypto::CertsFromDER(st->peer_certificates);
  if (!certs) return errs::Unexpected(certs.error());
  return identity::PeerIdentityFromChain(*certs);
}

errs::Result<noise::Config> GenerateInitiatorConf(const quarn::NoiseInfo& info) {
  // A protocol number other than 1 or 2 stays unset, and ProtoToConfig decides what becomes of it.
  pb::NoiseProtocol proto = pb::NoiseProtocol_NOISE_UNSET;
  if (info.Proto == 1) proto = pb::NoiseProtocol_NOISE_IK_25519_CHACHAPOLY_BLAKE2B;
  if (info.Proto == 2) proto = pb::NoiseProtocol_NOISE_IK_25519_AESGCM_BLAKE2B;
  auto conf = noise::ProtoToConfig(proto);
  if (!conf) return errs::Unexpected(conf.error());
  // A fresh key pair is made per call, so the static key does not tie one connection to another.
  auto kp = noise::KeyPair::Generate();
  if (!kp) return errs::Unexpected(kp.error());
  conf->static_keypair = *kp;
  conf->peer_static = info.PublicKey;
  conf->initiator = true;
  return conf;
}

errs::Result<rpcpool::DialResult> Dialer::DialNoiseConn(const context::Context& ctx, const std::string& address,
                                                        const quarn::NoiseInfo& info) const {
  auto task = Mon().GetFunc("dialNoiseConn").Start();
  // Ends the measured task with the error before returning it, so that failures are recorded as
  // well; successful paths end the task themselves.
  auto fail = [&](errs::Error err) {
    task.Done(err);
    return errs::Unexpected(err);
  };
  if (errs::Error err = WaitLatency(ctx, DialLatency)) return fail(err);
  // A null connector also gives a null pointer here, which is why the message below has to cope
  // with "nil".
  auto* u = dynamic_cast<UnencryptedConnector*>(Connector.get());
  if (u == nullptr) {
    return fail(kError.Newf("unsupported transport type: {}, use TCPConnector",
                            Connector ? typeid(*Connector).name() : "nil"));
  }
  auto raw = u->DialContextUnencryptedUnprefixed(ctx, address);
  if (!raw) return fail(kError.Wrap(raw.error()));
  auto conf = GenerateInitiatorConf(info);
  if (!conf) {
    // The connection is already open at this point, so it is closed by hand and an error from
    // closing is reported along with the first one.
    errs::Error close = (*raw)->Close();
    return fail(errs::Combine({kError.Wrap(conf.error()), kError.Wrap(close)}));
  }
  // The handshake runs with the first write, so header, handshake and first request leave together.
  auto header = vrelmigrate::NewHeaderConn(std::move(*raw), std::string(vrelmigrate::VRELNoiseHeader));
  auto nconn = std::make_shared<noise::Conn>(std::move(header), std::move(*conf), nullptr, std::chrono::milliseconds(0));
  auto conn = std::make_unique<vrelconn::Conn>(nconn, ConnectionOptions);
  task.Done();
  // No TLS state exists on this route, hence the empty second value.
  return rpcpool::DialResult{std::make_shared<RawVrelConn>(std::move(conn)), std::nullopt};
}

errs::Result<rpcpool::DialResult> Dialer::DialEncryptedConn(const context::Context& ctx, const std::string& address,
                                                            std::shared_ptr<const tls::Config> config) const {
  auto task = Mon().GetFunc("dialEncryptedConn").Start();
  auto fail = [&](errs::Error err) {
    task.Done(err);
    return errs::Unexpected(err);
  };
  if (errs::Error err = WaitLatency(ctx, DialLatency)) return fail(err);
  if (!Connector) return fail(kError.New("no connector"));
  auto c = Connector->DialContext(ctx, std::move(config), address);
  if (!c) return fail(kError.Wrap(c.error()));
  // Read now, because the next statement moves the connection away. The state then goes to the
  // pool beside the connection.
  tls::ConnectionState state = (*c)->ConnectionState();
  auto conn = std::make_unique<vrelconn::Conn>(std::shared_ptr<net::ByteStream>(std::move(*c)), ConnectionOptions);
  task.Done();
  return rpcpool::DialResult{std::make_shared<RawVrelConn>(std::move(conn)), std::move(state)};
}

errs::Result<std::shared_ptr<Conn>> Dialer::DialNode(const context::Context& in_ctx, const quarn::NodeURL& url,
                                                     DialOptions opts) const {
  auto task = Mon().GetFunc("DialNode").Start();
  auto fail = [&](errs::Error err) {
    task.Done(err);
    return errs::Unexpected(err);
  };
  // The dial function captures this copy, not the Dialer itself, because the pool may call it
  // after DialNode has returned and the Dialer is gone.
  const Dialer d = *this;
  context::Context ctx = in_ctx;
  const bool quic = CheckQUICRolloutState(ctx, url.ID);
  const bool forced = !ForcedKind(ctx).empty();

  std::string key;
  rpcpool::DialFunc dial;
  // Noise is taken when the caller forced no connector, the draw was against QUIC, and the node
  // offers Noise. The request must also bear being repeated, since it leaves together with the
  // first handshake message, before the server has answered.
  if (!forced && !quic && opts.ReplaySafe && !url.NoiseInfo.IsZero()) {
    // The Noise route needs a connection made without TLS: only connectors that can dial
    // unencrypted take it.
    key = "node+noise:" + url.String();
    dial = [d, url, opts](const context::Context& c) -> errs::Result<rpcpool::DialResult> {
      return d.DialNoiseConn(PerAttemptContext(c, url, opts, d.AttemptBackgroundQoS), url.Address, url.NoiseInfo);
    };
  } else {
    // Puts the outcome of the draw into the context that goes to the pool. A kind forced by the
    // caller is left alone.
    if (!quic && !forced) ctx = WithForcedKind(ctx, "tcp");
    if (!d.TLSOptions) return fail(kError.New("tls options not set when required for this dial"));
    // The key holds the node ID without the address, because TLS checks the ID. Two URLs of one
    // node thus share a key here, while the Noise key above contains the whole URL.
    key = "node:" + url.ID.String();
    dial = [d, url, opts](const context::Context& c) -> errs::Result<rpcpool::DialResult> {
      context::Context actx = PerAttemptContext(c, url, opts, d.AttemptBackgroundQoS);
      // Built inside the dial function, so a bad configuration shows up when the pool dials, not
      // when DialNode is called.
      auto cfg = d.TLSOptions->ClientTLSConfig(url.ID);
      if (!cfg) return errs::Unexpected(kError.Wrap(cfg.error()));
      return d.DialEncryptedConn(actx, url.Address, *cfg);
    };
  }

  // Pool acquisition. Get gives a lazy handle, so the timeout reaches the connection attempt
  // only when the context asks the pool to dial at once.
  auto pool_task = Mon().GetFunc("dialPool").Start();
  context::Context pctx = ctx;
  std::optional<context::CancelFunc> cancel;
  if (d.DialTimeout.count() > 0) {
    auto [c, cf] = context::WithTimeout(ctx, d.DialTimeout);
    pctx = c;
    cancel.emplace(std::move(cf));
  }
  dial = rpcpool::WrapDialer(pctx, std::move(dial));
  auto handle = rpcpool::Get(d.Pool, pctx, key, d.TLSOptions.get(), std::move(dial));
  // Runs before the handle is checked, so the timer is released on success and failure alike.
  if (cancel) (*cancel)();
  if (!handle) {
    pool_task.Done(handle.error());
    return fail(handle.error());
  }
  pool_task.Done();
  auto chain = NewConnWrapper(NewTracingWrapper(std::move(*handle)));
  task.Done();
  return std::make_shared<Conn>(std::move(chain));
}

}  // namespace rpc
