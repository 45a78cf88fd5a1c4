/*
 * Presents a quicnet session and its single stream as a blocking RPC connection, turning transport
 * failures into end of input or connection reset. Listener and Connector both pass their TLS
 * configuration through WithALPN before handing it to quicnet. A dialled connection is wrapped
 * twice, so a call passes through timedConn, then closeTrackingConn, then Conn, then the session;
 * an accepted one is a bare Conn. An accepted Conn starts without a stream, and its first blocking
 * read, write or deadline call waits for the peer to open one.
 */
#include "common/rpc/quic/quic.h"

#include <thread>

#include "platform/metrics/metrics.h"
#include "platform/net/net.h"
#include "platform/net/neterr.h"

namespace quic {

const errs::Class kError("quic");

namespace {

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("common/rpc/quic");
  return scope;
}

// The configuration with exactly the application protocol "quarn".
errs::Result<std::shared_ptr<const tls::Config>> WithALPN(const tls::Config& config) {
  // Works on a copy, so the caller's configuration keeps its own protocol list; certificates and
  // the peer check carry over unchanged.
  tls::Settings s = config.settings();
  s.alpn = {std::string(kALPN)};
  auto c = config.is_server() ? tls::Config::NewServer(std::move(s)) : tls::Config::NewClient(std::move(s));
  if (!c) return errs::Unexpected(c.error());
  return std::shared_ptr<const tls::Config>(std::move(*c));
}

}  // namespace

const errs::Error& ErrConnectionReset() {
  static const errs::Error e = errs::New("connection reset by peer");
  return e;
}

bool isSessionSuccessfulExit(const errs::Error& err) { return quicnet::IsPeerClosedOK(err); }

// --- Conn ---

errs::Error Conn::getStream() {
  if (session_->HasStream()) return {};
  // A reader and a writer may arrive together: one runs the accept while the other waits for its
  // result. A failure is kept and returned to later callers, with no second attempt.
  std::call_once(once_, [this] {
    // No limit of its own: an accepted connection whose peer opens no stream is dropped by the
    // transport after the handshake time-out.
    acceptErr_ = session_->AcceptStream(context::Background());
  });
  return acceptErr_;
}

errs::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (errs::Error e = getStream()) {
    if (isSessionSuccessfulExit(e)) return errs::Unexpected(errs::Eof());
    return errs::Unexpected(e);
  }
  auto n = session_->Read(buf);
  if (!n) return errs::Unexpected(ReadError(n.error()));
  return n;
}

// Errors other than these two pass through unchanged, so a caller can still recognise a time-out.
errs::Error Conn::ReadError(const errs::Error& err) const {
  if (isSessionSuccessfulExit(err)) return errs::Eof();
  if (errs::Is(err, quicnet::ErrStreamReset())) return ResetError(err, "read");
  return err;
}

// Builds a text such as "write quic A->B: connection reset by peer". Unless the peer closed with
// code 0, the transport error is appended in brackets and joined to the cause, so errs::Is finds
// both the reset and the original error.
errs::Error Conn::ResetError(const errs::Error& err, std::string_view op) const {
  std::string text = fmt::format("{} quic {}->{}: {}", op, session_->LocalAddr(), session_->RemoteAddr(),
                                 ErrConnectionReset().Text());
  if (isSessionSuccessfulExit(err)) return net::NetError(errs::WithCause(std::move(text), ErrConnectionReset()), false);
  text += fmt::format(" ({})", err.Text());
  return net::NetError(errs::WithCause(std::move(text), errs::Combine({ErrConnectionReset(), err})), false);
}

errs::Error Conn::WriteError(const errs::Error& err, std::string_view op) const {
  if (isSessionSuccessfulExit(err) || errs::Is(err, quicnet::ErrStreamReset())) return ResetError(err, op);
  return err;
}

errs::Result<size_t> Conn::Write(std::span<const uint8_t> data) {
  // If the peer closes with code 0 before opening a stream, this gives a reset whose text starts
  // with "accept", while Read reports end of input for the same stored error.
  if (errs::Error e = getStream()) return errs::Unexpected(WriteError(e, "accept"));
  auto n = session_->Write(data);
  if (!n) return errs::Unexpected(WriteError(n.error(), "write"));
  return n;
}

errs::Result<size_t> Conn::TryRead(std::span<uint8_t> buf) {
  // Does not go through getStream, whose accept would block the loop thread that has to deliver
  // the stream.
  auto n = session_->TryRead(buf);
  if (!n) return errs::Unexpected(ReadError(n.error()));
  return n;
}

errs::Result<size_t> Conn::TryWrite(std::span<const uint8_t> data) {
  auto n = session_->TryWrite(data);
  // The session is asked after the failure whether it has a stream, so the text names the same
  // stage, "accept" or "write", as the blocking Write would.
  if (!n) return errs::Unexpected(WriteError(n.error(), session_->HasStream() ? "write" : "accept"));
  return n;
}

errs::Error Conn::SetDeadline(std::chrono::steady_clock::time_point t) {
  // The stream must exist first, so on an accepted connection this call can itself block, and the
  // deadline covers only what comes after it.
  if (errs::Error e = getStream()) return e;
  session_->SetReadDeadline(t);
  session_->SetWriteDeadline(t);
  return {};
}

errs::Error Conn::SetReadDeadline(std::chrono::steady_clock::time_point t) {
  if (errs::Error e = getStream()) return e;
  session_->SetReadDeadline(t);
  return {};
}

errs::Error Conn::SetWriteDeadline(std::chrono::steady_clock::time_point t) {
  if (errs::Error e = getStream()) return e;
  session_->SetWriteDeadline(t);
  return {};
}

// Needs no stream, so a connection whose peer never opened one can be closed too. Code 0 is what
// isSessionSuccessfulExit looks for at the other end.
errs::Error Conn::Close() { return session_->CloseWithError(0, ""); }

// --- Listener ---

errs::Result<std::unique_ptr<Listener>> Listener::NewListener(std::unique_ptr<udp::Socket> socket,
                                                              std::shared_ptr<const tls::Config> tls_config,
                                                              std::optional<Config> settings, loop::Loop* loop,
                                                              std::shared_ptr<quicnet::ListenerGroup> group) {
  if (!socket) return errs::Unexpected(kError.New("underlying udp connection can't be nil"));
  if (!tls_config) return errs::Unexpected(kError.New("tls config is not set"));
  auto config = WithALPN(*tls_config);
  if (!config) return errs::Unexpected(config.error());
  // The default applies only when no settings were passed; a given Config is used as it is.
  if (!settings) {
    settings = Config{};
    settings->idle_timeout = std::chrono::minutes(1);
  }
  // The QUIC listener works on the socket's descriptor, so the socket object must stay alive
  // beside it; the Listener built below owns both.
  auto l = quicnet::Listener::Listen(socket->Fd(), std::move(*config), *settings, loop, std::move(group));
  if (!l) return errs::Unexpected(l.error());
  return std::unique_ptr<Listener>(new Listener(std::move(*l), std::move(socket)));
}

// Without this call the members would go in reverse order of declaration, the socket before the
// QUIC listener that uses it.
Listener::~Listener() { (void)Close(); }

errs::Result<std::unique_ptr<Conn>> Listener::Accept(const context::Context& ctx) {
  auto c = listener_->Accept(ctx);
  if (!c) return errs::Unexpected(c.error());
  return std::make_unique<Conn>(std::move(*c));
}

errs::Error Listener::Close() {
  // Close may be called repeatedly and again by the destructor; later callers get the stored
  // result of the first.
  std::call_once(closed_, [this] {
    (void)listener_->Close();
    close_err_ = conn_->Close();
  });
  return close_err_;
}

std::string Listener::Addr() const { return conn_->LocalAddr(); }

void Listener::ServeOnLoop(std::function<void(std::unique_ptr<Conn>)> fn) {
  listener_->ServeOnLoop([fn = std::move(fn)](std::unique_ptr<quicnet::Conn> c) { fn(std::make_unique<Conn>(std::move(c))); });
}

// --- Connector ---

errs::Result<std::unique_ptr<rpc::ConnectorConn>> Connector::DialContext(const context::Context& ctx,
                                                                         std::shared_ptr<const tls::Config> tls_config,
                                                                         std::string_view address) {
  auto task = Mon().GetFunc("Connector.DialContext").Start();
  auto fail = [&](errs::Error e) {
    // Failures leave through here, so each one carries the class and ends the task. An error
    // already of this class gets no second prefix: a null configuration reads "quic: tls config is
    // not set".
    e = kError.Wrap(std::move(e));
    task.Done(e);
    return errs::Unexpected(e);
  };
  if (!tls_config) return fail(kError.New("tls config is not set"));
  std::shared_ptr<const tls::Config> config;
  {
    // A dialer dials with one configuration: its "quarn" form is made once.
    mutex::Lock lock(mu_);
    // The weak pointer does not keep the caller's configuration alive. Once that is gone, lock()
    // gives null, which never equals the non-null tls_config, so a new configuration at a reused
    // address is not mistaken for the old one.
    if (alpn_ && alpn_from_.lock() == tls_config) config = alpn_;
  }
  if (!config) {
    auto made = WithALPN(*tls_config);
    if (!made) return fail(made.error());
    config = std::move(*made);
    // The form is built outside the lock, so two first dials may each build one; each uses its own
    // and the last stored stays. Both fields change under one lock to remain a pair. Dialling with
    // A, A, B, A in turn builds three times.
    mutex::Lock lock(mu_);
    alpn_from_ = tls_config;
    alpn_ = config;
  }
  // The dial opens the stream too and closes the connection with code 0 when that fails.
  auto session = quicnet::Dial(ctx, address, std::move(config), config_, loops_);
  if (!session) return fail(session.error());
  task.Done();
  std::unique_ptr<rpc::ConnectorConn> c = std::make_unique<Conn>(std::move(*session));
  // The rate is copied into the wrapper, so a later SetTransferRate affects only later dials.
  return std::unique_ptr<rpc::ConnectorConn>(std::make_unique<timedConn>(TrackClose(std::move(c)), transferRate_));
}

std::shared_ptr<Connector> NewDefaultConnector() {
  Config c;
  c.idle_timeout = std::chrono::minutes(15);
  // Four keep-alives fit into the Listener's default idle time-out of one minute, so a quiet
  // connection is not dropped while both ends are up.
  c.keep_alive = std::chrono::seconds(15);
  return std::make_shared<Connector>(c);
}

void Init() {
  // The factory makes a new connector on each call, with its own loops and rate. Registering the
  // name again replaces the entry.
  rpc::RegisterCandidateConnectorType(
      "quic", [] { return std::shared_ptr<rpc::Connector>(NewDefaultConnector()); }, 20);
}

// --- closeTrackingConn ---

std::unique_ptr<rpc::ConnectorConn> TrackClose(std::unique_ptr<rpc::ConnectorConn> c) {
  return std::make_unique<closeTrackingConn>(std::move(c));
}

closeTrackingConn::~closeTrackingConn() {
  // The exchange lets one caller see false, so a connection is counted either as closed or as
  // leaked, not both.
  if (!closed_.exchange(true)) {
    Mon().GetMeter("quic_connection_leaked").Mark();
    (void)conn_->Close();
  }
}

errs::Error closeTrackingConn::Close() {
  // Only the first call is counted, but each call is passed on and returns the inner result.
  if (!closed_.exchange(true)) Mon().GetMeter("quic_connection_closed").Mark();
  return conn_->Close();
}

// --- timedConn ---

std::chrono::nanoseconds timedConn::MinDuration(size_t n, int64_t rate) {
  if (rate <= 0) return std::chrono::nanoseconds(0);
  // Multiplying first keeps the fraction: 1 byte at 3 per second gives 333333333 ns, rounded down.
  // The product must fit in 64 bits, which holds up to about 9.2 billion bytes per operation.
  return std::chrono::nanoseconds(static_cast<int64_t>(n) * 1'000'000'000 / rate);
}

void timedConn::Pace(std::chrono::steady_clock::time_point start, size_t n) const {
  auto want = MinDuration(n, rate_.Int64());
  auto took = std::chrono::steady_clock::now() - start;
  // Sleeps only for the remainder: 500 bytes at 1000 per second need 500 ms, so after 200 ms of
  // work 300 ms are left. Each operation is paced alone, and a slow one earns no credit for the
  // next.
  if (took < want) std::this_thread::sleep_for(want - took);
}

errs::Result<size_t> timedConn::Read(std::span<uint8_t> buf) {
  if (rate_.Int64() <= 0) return conn_->Read(buf);
  auto start = std::chrono::steady_clock::now();
  auto n = conn_->Read(buf);
  // Time spent waiting for the peer counts towards the minimum. A failure counts as 0 bytes, so
  // its error is returned without delay.
  Pace(start, n ? *n : 0);
  return n;
}

errs::Result<size_t> timedConn::Write(std::span<const uint8_t> data) {
  if (rate_.Int64() <= 0) return conn_->Write(data);
  auto start = std::chrono::steady_clock::now();
  auto n = conn_->Write(data);
  // The pause follows the write, so it holds back the caller's next write and not the data just
  // handed over.
  Pace(start, n ? *n : 0);
  return n;
}

}  // namespace quic
