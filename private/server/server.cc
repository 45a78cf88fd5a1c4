#include "private/server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <vector>

#include "common/netutil/netutil.h"
#include "common/rpc/quic/quic.h"
#include "platform/metrics/metrics.h"
#include "platform/strfmt/strfmt.h"
#include "private/server/debounce/debounce.h"
#include "private/server/front.h"
#include "platform/loop/loop.h"
#include "traceship/jaeger/jaeger.h"
#include "vrel/vrelctx/tracker.h"
#include "vrel/vrelmigrate/vrelmigrate.h"

namespace server {

const errs::Class kError("server");

namespace {

metrics::Scope& Scope() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("server");
  return scope;
}

bool HasAESGCMHardware() {
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") &&
         __builtin_cpu_supports("ssse3");
}

// Probed once per process. This platform has no "net.inet.tcp.fastopen.server_enable"; Linux
// keeps the switch in /proc/sys/net/ipv4/tcp_fastopen, a bit mask whose bit 2 enables the server
// side.
bool TryInitFastOpen(const logger::Logger& log) {
  static std::once_flag once;
  static bool supported = true;
  std::call_once(once, [&] {
    std::ifstream f("/proc/sys/net/ipv4/tcp_fastopen");
    std::string text;
    if (!f || !(f >> text)) {
      log.Info("kernel support for tcp fast open unknown");
      return;
    }
    int v = 0;
    try {
      size_t pos = 0;
      v = std::stoi(text, &pos);
      if (pos != text.size()) throw std::invalid_argument("trailing");
    } catch (...) {
      log.Info("kernel support for tcp fast open unparsable");
      return;
    }
    if (v & 2) {
      log.Info("kernel support for server-side tcp fast open enabled.");
      return;
    }
    log.Info("kernel support for server-side tcp fast open not enabled.");
    log.Info("enable with: sysctl net.ipv4.tcp_fastopen=3");
    log.Info("enable on-boot by setting net.ipv4.tcp_fastopen=3 in /etc/sysctl.conf");
    supported = false;
  });
  return supported;
}

// Counts accepted connections, sets their user time-out and tracks their closing.
class TCPUserTimeoutListener final : public net::Listener {
 public:
  explicit TCPUserTimeoutListener(std::unique_ptr<net::Listener> l) : l_(std::move(l)) {}
  errs::Result<std::unique_ptr<net::Conn>> Accept(const context::Context& ctx) override {
    for (;;) {
      auto c = l_->Accept(ctx);
      if (!c) return errs::Unexpected(c.error());
      Scope().GetMeter("incoming_connection", {{"kind", "tcp"}}).Mark();
      if (auto* fd = dynamic_cast<net::FdConn*>(c->get())) {
        if (auto err = netutil::SetUserTimeout(*fd, std::chrono::seconds(60))) {
          Scope().GetMeter("incoming_connection_dropped", {{"kind", "tcp"}}).Mark();
          (void)(*c)->Close();  // dropped and counted above; nothing more to report
          continue;
        }
      }
      return std::unique_ptr<net::Conn>(netutil::TrackClose(std::move(*c)));
    }
  }
  errs::Error Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }
  int Fd() const override { return l_->Fd(); }

 private:
  std::unique_ptr<net::Listener> l_;
};

// A QUIC connection served on its listener's loop: its stream is the loop connection's pipe,
// and the tracked connection is the transport a call finds in its context.
class quicPipe final : public vrelserver::Pipe {
 public:
  explicit quicPipe(std::unique_ptr<quic::Conn> c) : conn_(c.get()), tracked_(quic::TrackClose(std::move(c))) {}
  void Start(std::function<void()> ready) override { conn_->OnReady(std::move(ready)); }
  errs::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->TryRead(buf); }
  bool Readable() override { return conn_->Readable(); }
  errs::Result<size_t> Write(std::span<const uint8_t> data) override { return conn_->TryWrite(data); }
  errs::Error Close() override {
    conn_->OnReady(nullptr);
    return tracked_->Close();
  }
  vrel::Transport* Transport() override { return tracked_.get(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  quic::Conn* conn_;  // owned by tracked_
  std::unique_ptr<rpc::ConnectorConn> tracked_;
};

// Counts accepted QUIC connections and tracks their closing; they are served on the
// listener's loop by the RPC server, with no thread of their own.
class quicTrackedListener {
 public:
  explicit quicTrackedListener(std::unique_ptr<quic::Listener> l) : l_(std::move(l)) {}
  // `srv` must outlive the listener's loop connections.
  void Serve(const context::Context& ctx, vrelserver::Server& srv) {
    l_->ServeOnLoop([ctx, &srv](std::unique_ptr<quic::Conn> c) {
      Scope().GetMeter("incoming_connection", {{"kind", "quic"}}).Mark();
      loop::Loop& l = c->Loop();
      srv.ServeOnLoop(ctx, l, std::make_unique<quicPipe>(std::move(c)));
    });
  }
  errs::Error Close() { return l_->Close(); }
  std::string Addr() const { return l_->Addr(); }

 private:
  std::unique_ptr<quic::Listener> l_;
};

// The port part of "host:port".
std::string_view PortOf(std::string_view addr) {
  auto i = addr.rfind(':');
  return i == std::string_view::npos ? std::string_view() : addr.substr(i + 1);
}

vrelserver::Options CollectionOptions(const Config& config) {
  vrelserver::Options o;
  o.RunsLong = config.RunsLong;
  o.Manager.WriterBufferSize = 64000;
  o.Manager.Stream.SplitSize = 7936;
  o.Manager.SoftCancel = true;
  o.Manager.SoftCancelGrace = std::chrono::nanoseconds(0);
  o.Manager.InactivityTimeout = std::chrono::nanoseconds(-1);
  o.CollectStats = true;
  return o;
}

}  // namespace

TLSConn::TLSConn(std::unique_ptr<tls::Conn> conn, std::chrono::milliseconds timeout)
    : ForwardingConn(std::move(conn)), timeout_(timeout) {}

errs::Error TLSConn::Handshake() {
  if (handshaken_.load(std::memory_order_acquire)) return {};
  errs::Error err;
  if (timeout_.count() > 0) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout_);
    err = conn_->Handshake(ctx);
    cancel();
  } else {
    err = conn_->Handshake(context::Background());
  }
  if (!err) handshaken_.store(true, std::memory_order_release);
  return err;
}

errs::Result<size_t> TLSConn::Read(std::span<uint8_t> buf) {
  if (auto err = Handshake()) return errs::Unexpected(err);
  return conn_->Read(buf);
}

errs::Result<size_t> TLSConn::Write(std::span<const uint8_t> data) {
  if (auto err = Handshake()) return errs::Unexpected(err);
  return conn_->Write(data);
}

std::vector<tls::DER> PeerCertificates(const context::Context& ctx) {
  vrel::Transport* tr = vrelctx::TransportFromContext(ctx);
  if (auto* peer = dynamic_cast<TLSPeer*>(tr)) return peer->PeerCertificates();
  if (auto* conn = dynamic_cast<TLSConn*>(tr)) return conn->TLS().PeerCertificates();
  if (auto* conn = dynamic_cast<rpc::ConnectorConn*>(tr)) return conn->ConnectionState().peer_certificates;
  return {};
}

Server::EndpointCollection::EndpointCollection(const Config& config)
    // Calls that carry a caller's trace continue it; the others start a trace of their own.
    : tracing(mux, jaeger::RemoteTraceHandler), experiment(tracing), vrel(experiment, CollectionOptions(config)) {}

Server::Server(logger::Logger log, std::shared_ptr<tlsopts::Options> tls_options, Config config)
    : log_(std::move(log)), tls_options_(std::move(tls_options)), config_(std::move(config)) {
  std::tie(done_, close_done_) = context::WithCancel(context::Background());
}

// A destructor has no one to report to; a caller that cares calls Close first.
Server::~Server() { (void)Close(); }

std::string Server::PrivateAddr() const { return private_tcp_ ? private_tcp_->Addr() : ""; }

errs::Result<std::unique_ptr<Server>> New(logger::Logger log, std::shared_ptr<tlsopts::Options> tls_options,
                                          Config config) {
  pb::NoiseProtocol proto;
  const std::string& nc = config.NoiseCipher;
  if (nc == "aes") {
    proto = pb::NoiseProtocol_NOISE_IK_25519_AESGCM_BLAKE2B;
  } else if (nc == "chacha") {
    proto = pb::NoiseProtocol_NOISE_IK_25519_CHACHAPOLY_BLAKE2B;
  } else if (nc == "auto" || nc.empty()) {
    proto = HasAESGCMHardware() ? pb::NoiseProtocol_NOISE_IK_25519_AESGCM_BLAKE2B
                                : pb::NoiseProtocol_NOISE_IK_25519_CHACHAPOLY_BLAKE2B;
  } else {
    return errs::Unexpected(kError.Newf("unknown noise cipher {}, expected auto, chacha or aes", strfmt::Quote(nc)));
  }
  auto conf = noise::GenerateServerConf(proto, tls_options->Ident);
  if (!conf) return errs::Unexpected(conf.error());

  std::unique_ptr<Server> s(new Server(std::move(log), std::move(tls_options), std::move(config)));
  s->noise_conf_ = std::move(*conf);
  s->replay_safe_ = std::make_unique<Server::EndpointCollection>(s->config_);
  s->all_ = std::make_unique<Server::EndpointCollection>(s->config_);
  s->private_ = std::make_unique<Server::EndpointCollection>(s->config_);

  // Plain TCP sockets on Linux are never multipath (that takes IPPROTO_MPTCP), so there is
  // nothing to switch off.
  std::function<void(int)> control;
  if (s->config_.TCPFastOpen && TryInitFastOpen(s->log_)) {
    s->fast_open_ = true;
    int qlen = s->config_.TCPFastOpenQueue > 0 ? s->config_.TCPFastOpenQueue : 1;
    logger::Logger l = s->log_;
    control = [qlen, l](int fd) {
      if (::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen) != 0) {
        l.Info(fmt::format("failed to set tcp fast open for this socket: {}", std::strerror(errno)));
      }
    };
  }
  // Every connection holds a descriptor: take all the process may have.
  if (auto limit = RaiseOpenFileLimit()) {
    s->log_.Info("open file limit", {logger::Uint("limit", *limit)});
  } else {
    s->log_.Info("open file limit unknown", {logger::Err(limit.error())});
  }
  auto sockets = ListenPublic(
      s->config_,
      [&control](std::string_view addr) -> errs::Result<std::unique_ptr<net::Listener>> {
        auto l = net::ListenControl("tcp", addr, control);
        if (!l) return errs::Unexpected(l.error());
        return std::unique_ptr<net::Listener>(std::make_unique<TCPUserTimeoutListener>(std::move(*l)));
      },
      udp::ListenShared);
  if (!sockets) return errs::Unexpected(sockets.error());
  s->public_tcp_ = std::move(sockets->tcp);
  if (sockets->udp) {
    // One UDP socket on the port per event loop, all bound before any peer can send, so that
    // the kernel spreads the peers over them (and the loops) and keeps each to its socket. A
    // socket that cannot be made leaves fewer loops sharing the port.
    std::string udp_addr = sockets->udp->LocalAddr();
    s->public_udp_.push_back(std::move(sockets->udp));
    size_t loops = s->config_.Loops > 0 ? s->config_.Loops : loop::DefaultLoops();
    while (s->public_udp_.size() < loops) {
      auto more = udp::ListenShared(udp_addr);
      if (!more) break;
      s->public_udp_.push_back(std::move(*more));
    }
  }
  s->addr_ = s->public_tcp_             ? s->public_tcp_->Addr()
             : !s->public_udp_.empty() ? s->public_udp_[0]->LocalAddr()
                                       : "";
  if (!s->config_.PrivateAddress.empty()) {
    auto l = net::Listen("tcp", s->config_.PrivateAddress);
    if (!l) {
      errs::Error cerr = s->Close();
      return errs::Unexpected(errs::Combine({l.error(), cerr}));
    }
    s->private_tcp_ = std::make_unique<TCPUserTimeoutListener>(std::move(*l));
  }
  return s;
}

errs::Result<PublicSockets> ListenPublic(const Config& config, const ListenTCPFunc& listen_tcp,
                                         const ListenUDPFunc& listen_udp) {
  // The UDP socket for QUIC takes the TCP listener's port; with port "0" the port the kernel
  // chose for TCP may be taken for UDP, so both are tried again a few times.
  PublicSockets s;
  for (int attempt = 0;; ++attempt) {
    std::string addr = config.Address;
    if (!config.DisableTCP) {
      auto l = listen_tcp(config.Address);
      if (!l) return errs::Unexpected(l.error());
      s.tcp = std::move(*l);
      addr = s.tcp->Addr();
    }
    if (config.DisableQUIC) return s;
    auto udp = listen_udp(addr);
    if (udp) {
      s.udp = std::move(*udp);
      return s;
    }
    if (PortOf(config.Address) == "0" && attempt < kPublicListenRetries && udp::IsAddressInUse(udp.error())) {
      if (s.tcp) (void)s.tcp->Close();
      s.tcp.reset();
      continue;
    }
    if (!s.tcp) return errs::Unexpected(udp.error());
    errs::Error cerr = s.tcp->Close();
    return errs::Unexpected(errs::Combine({udp.error(), cerr}));
  }
}

errs::Error Server::Run(const context::Context& ctx) {
  auto task = Scope().GetFunc("Run").Start();
  {
    std::lock_guard lock(mu_);
    if (closed_) return errs::New("server closed");
    ++running_;
  }
  struct Release {
    Server* s;
    ~Release() {
      std::lock_guard lock(s->mu_);
      --s->running_;
      s->cv_.notify_all();
    }
  } release{this};

  // The event loops that accept and serve every connection, and the workers for long calls.
  loop::Pool pool;
  size_t loops = config_.Loops > 0 ? config_.Loops : loop::DefaultLoops();
  if (errs::Error err = pool.Start(loops)) {
    task.Done(err);
    return err;
  }
  loop::WorkerPool workers;
  if (errs::Error err = workers.Start(config_.Workers > 0 ? config_.Workers : std::max<size_t>(2, loop::Cores() / 4))) {
    task.Done(err);
    return err;
  }
  for (auto* ec : {all_.get(), replay_safe_.get(), private_.get()}) ec->vrel.SetWorkers(&workers);

  auto [serve_ctx, serve_cancel] = context::WithCancel(ctx);
  // Close (or the caller's context) ends serving.
  auto done_reg = done_.OnDone([c = serve_cancel] { c(); });
  mutex::Mutex front_mu;
  errs::Error front_err;  // the accept failure that stopped a port
  auto on_fail = [&front_mu, &front_err, cancel = serve_cancel](errs::Error err) {
    {
      mutex::Lock lock(front_mu);
      if (!front_err) front_err = err;
    }
    cancel();
  };
  auto serving = [sc = serve_ctx](EndpointCollection& ec) -> Serve {
    return [&ec, sc](loop::Loop& l, int fd, std::unique_ptr<net::Conn> conn, std::unique_ptr<vrelserver::Codec> codec) {
      ec.vrel.ServeOnLoop(sc, l, fd, std::move(conn), std::move(codec));
    };
  };
  FrontOptions front_opts;
  front_opts.handshake_timeout = config_.HandshakeTimeout;
  Front front(pool, front_opts);

  std::unique_ptr<debounce::Debouncer> debouncer;
  if (public_tcp_) {
    auto server_cfg = tls_options_->ServerTLSConfig();
    if (!server_cfg) {
      front.Shutdown();
      task.Done(server_cfg.error());
      return server_cfg.error();
    }
    Port port;
    port.fd = public_tcp_->Fd();
    port.addr = public_tcp_->Addr();
    if (config_.DebouncingEnabled) {
      // The TLS and Noise routes share the one debouncer.
      debouncer = std::make_unique<debounce::Debouncer>(std::chrono::minutes(10), 2);
      port.validator = [d = debouncer.get()](const std::string& addr, std::span<const uint8_t> msg) {
        return d->ResponderFirstMessageValidator(addr, msg);
      };
    }
    port.tls = *server_cfg;
    port.tls_serve = serving(*all_);
    port.noise = &noise_conf_;
    port.noise_serve = serving(*replay_safe_);
    front.Listen(std::move(port), on_fail);
  }
  // QUIC: each UDP socket of the port runs on a loop of its own, and its connections are served
  // there by the same RPC server as the TLS route.
  std::vector<std::unique_ptr<quicTrackedListener>> quic_listeners;
  if (!public_udp_.empty()) {
    auto server_cfg = tls_options_->ServerTLSConfig();
    errs::Error err = server_cfg ? errs::Error() : server_cfg.error();
    std::vector<std::unique_ptr<udp::Socket>> sockets = std::move(public_udp_);
    public_udp_.clear();
    quic::Config qc;
    qc.idle_timeout = std::chrono::minutes(1);
    // A peer that never finishes its handshake or never opens its stream is dropped then.
    qc.handshake_timeout = config_.HandshakeTimeout;
    qc.max_handshakes = std::max<size_t>(1, qc.max_handshakes / sockets.size());
    // A peer whose address changes may reach another socket: its listener passes the packets on.
    auto group = std::make_shared<quicnet::ListenerGroup>();
    for (size_t i = 0; i < sockets.size() && !err; ++i) {
      auto ql = quic::Listener::NewListener(std::move(sockets[i]), *server_cfg, qc, &pool.At(i % pool.Size()), group);
      if (!ql) {
        err = ql.error();
        break;
      }
      quic_listeners.push_back(std::make_unique<quicTrackedListener>(std::move(*ql)));
      quic_listeners.back()->Serve(serve_ctx, all_->vrel);
    }
    if (err) {
      for (auto& l : quic_listeners) (void)l->Close();
      front.Shutdown();
      task.Done(err);
      return err;
    }
  }
  if (private_tcp_) {
    Port port;
    port.fd = private_tcp_->Fd();
    port.addr = private_tcp_->Addr();
    port.plain_serve = serving(*private_);
    front.Listen(std::move(port), on_fail);
  }

  serve_ctx.Wait();
  done_reg.Stop();
  // No new connections; those being served end with the serve context.
  front.Shutdown();
  // Closes its connections and the UDP socket; the loop it runs on is still there.
  for (auto& l : quic_listeners) (void)l->Close();  // shutting down: a failed close loses nothing
  for (auto* ec : {all_.get(), replay_safe_.get(), private_.get()}) ec->vrel.WaitLoopConns();
  workers.Stop();
  pool.Stop();
  errs::Error err;
  {
    mutex::Lock lock(front_mu);
    err = front_err;
  }
  task.Done(err);
  return err;
}

errs::Error Server::Close() {
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    close_done_();
  }
  cv_.wait(lock, [&] { return running_ == 0; });
  // A QUIC listener lives only while Run does (its loop is Run's); the socket stays when Run
  // never made one.
  std::vector<errs::Error> errs_;
  for (auto& u : public_udp_) errs_.push_back(u->Close());
  if (public_tcp_) errs_.push_back(public_tcp_->Close());
  if (private_tcp_) errs_.push_back(private_tcp_->Close());
  return errs::Combine(errs_);
}

}  // namespace server
