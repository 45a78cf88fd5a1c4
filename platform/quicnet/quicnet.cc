#include "platform/quicnet/quicnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "platform/mutex/mutex.h"
#include "platform/net/net.h"
#include "platform/net/neterr.h"

namespace quicnet {

const errs::Class kError("quicnet");

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kCIDLen = 16;
constexpr size_t kMaxPacket = 1452;
constexpr size_t kMaxDatagram = 4096;     // what a peer may send us (max_udp_payload_size)
constexpr size_t kSendLimit = 4 << 20;    // unacknowledged bytes a Write may leave queued
constexpr size_t kStreamWindow = 1 << 20;  // initial stream and connection windows grow from here
constexpr size_t kMaxPending = 1024;       // handshaken connections waiting for Accept
// How long a client's acknowledgement alone may wait for the caller's next packet.
constexpr ngtcp2_duration kAckCoalesce = NGTCP2_MILLISECONDS;

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::string AddrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (sa.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

socklen_t AddrLen(const sockaddr_storage& sa) {
  return sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

errs::Error GnutlsError(std::string_view op, int rv) { return kError.Newf("{}: {}", op, gnutls_strerror(rv)); }

}  // namespace

// The GnuTLS credentials made from a tls::Config: its chain and key. Shared by the sessions
// that use them, read-only once made.
struct Creds {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Creds() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

namespace {

errs::Result<std::shared_ptr<Creds>> MakeCreds(const tls::Settings& s) {
  auto c = std::make_shared<Creds>();
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred); rv != 0) {
    return errs::Unexpected(GnutlsError("credentials", rv));
  }
  if (!s.certificate) return c;
  std::vector<gnutls_x509_crt_t> crts;
  gnutls_x509_privkey_t key = nullptr;
  auto cleanup = [&] {
    for (auto crt : crts) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  for (const tls::DER& der : s.certificate->chain) {
    gnutls_x509_crt_t crt;
    if (int rv = gnutls_x509_crt_init(&crt); rv != 0) {
      cleanup();
      return errs::Unexpected(GnutlsError("certificate", rv));
    }
    crts.push_back(crt);
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    if (int rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER); rv != 0) {
      cleanup();
      return errs::Unexpected(GnutlsError("certificate", rv));
    }
  }
  // The key travels as unencrypted PKCS #8 DER from OpenSSL to GnuTLS.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(s.certificate->key.get());
  if (p8 == nullptr) {
    cleanup();
    return errs::Unexpected(kError.New("private key cannot be encoded"));
  }
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (len <= 0) {
    cleanup();
    return errs::Unexpected(kError.New("private key cannot be encoded"));
  }
  gnutls_datum_t kd{der, static_cast<unsigned>(len)};
  int rv = gnutls_x509_privkey_init(&key);
  if (rv == 0) rv = gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  OPENSSL_clear_free(der, len);
  if (rv == 0) rv = gnutls_certificate_set_x509_key(c->cred, crts.data(), static_cast<int>(crts.size()), key);
  cleanup();
  if (rv != 0) return errs::Unexpected(GnutlsError("private key", rv));
  return c;
}

errs::Error FromCloseError(const ngtcp2_connection_close_error& cc) {
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    if (cc.error_code == 0) return ErrPeerClosedOK();
    return kError.Newf("application error {:#x} (remote)", cc.error_code);
  }
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
    return net::NetError(kError.New("timeout: no recent network activity"), true);
  }
  return kError.Newf("transport error {:#x} (remote)", cc.error_code);
}

}  // namespace

const errs::Error& ErrPeerClosedOK() {
  static const errs::Error e = kError.New("application error 0x0 (remote)");
  return e;
}
bool IsPeerClosedOK(const errs::Error& err) { return errs::Is(err, ErrPeerClosedOK()); }

const errs::Error& ErrStreamReset() {
  static const errs::Error e = kError.New("stream reset by peer");
  return e;
}

std::string SocketAddr(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return AddrText(sa);
}

// The UDP socket side: a listener's socket with its connections by connection ID, or a client
// connection's own socket. Loop thread only, except `loop` (fixed) and the accept queue.
struct Endpoint : std::enable_shared_from_this<Endpoint>, loop::Watcher {
  loop::Loop* loop = nullptr;
  int fd = -1;
  bool server = false;
  bool owns_fd = false;
  std::shared_ptr<const tls::Config> config;
  std::shared_ptr<Creds> creds;
  Settings settings;
  sockaddr_storage local{};
  std::string local_text;

  // Loop thread only.
  std::map<std::string, std::shared_ptr<Session>> by_cid;  // server: every CID we issued
  std::shared_ptr<ListenerGroup> group;                    // server: the port's other listeners
  std::shared_ptr<Session> client;                         // client: the one connection
  ClientLoops* loops = nullptr;  // client: outlives every connection closing on it (Hold)
  bool watching = false;
  std::shared_ptr<Endpoint> self;  // keeps the endpoint alive while watched
  std::function<void(std::unique_ptr<Conn>)> serve;  // set: takes connections instead of Accept
  size_t handshaking = 0;  // server sessions whose handshake has not finished (Session::in_handshake)

  // Accept queue; any thread.
  mutex::Mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Session>> pending GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;

  ~Endpoint() override {
    if (owns_fd && fd >= 0) ::close(fd);
  }
  void OnReady(uint32_t events) override;
  // One datagram from `from`; loop thread.
  void Handle(const uint8_t* buf, size_t len, const sockaddr_storage& from);
  void Stop();  // loop thread
  // Loop thread: a connection ID of ours, routed to `s` here and to this endpoint in the group.
  void AddCID(std::string cid, std::shared_ptr<Session> s);
  void DropCID(const std::string& cid);
  void Post(std::function<void()> fn) { loop->Post(std::move(fn)); }
};

struct Session : std::enable_shared_from_this<Session> {
  std::shared_ptr<Endpoint> ep;
  sockaddr_storage remote{};
  std::string remote_text;
  ngtcp2_crypto_conn_ref ref{};
  std::vector<std::string> cids;  // loop thread: the CIDs registered for this connection
  bool in_handshake = false;      // loop thread: counted in the endpoint's `handshaking`

  mutable mutex::Mutex mu;
  std::condition_variable cv;
  ngtcp2_conn* conn GUARDED_BY(mu) = nullptr;
  gnutls_session_t tls GUARDED_BY(mu) = nullptr;
  bool handshake_done GUARDED_BY(mu) = false;
  bool queued GUARDED_BY(mu) = false;  // handed to the accept queue
  bool done GUARDED_BY(mu) = false;    // closed; err says why
  errs::Error err GUARDED_BY(mu);
  errs::Error verify_err GUARDED_BY(mu);
  tls::ConnectionState state GUARDED_BY(mu);
  int64_t stream_id GUARDED_BY(mu) = -1;
  // Received stream bytes not yet read.
  std::vector<uint8_t> rbuf GUARDED_BY(mu);
  size_t rpos GUARDED_BY(mu) = 0;
  bool rfin GUARDED_BY(mu) = false;
  uint64_t consumed GUARDED_BY(mu) = 0;  // read by the caller, not yet given back as window
  // Written bytes: chunks from offset send_base, sent up to sent_off, acknowledged up to acked.
  std::deque<std::vector<uint8_t>> chunks GUARDED_BY(mu);
  uint64_t send_base GUARDED_BY(mu) = 0;
  uint64_t queued_end GUARDED_BY(mu) = 0;
  uint64_t sent_off GUARDED_BY(mu) = 0;
  uint64_t acked GUARDED_BY(mu) = 0;
  bool flush_posted GUARDED_BY(mu) = false;
  bool close_requested GUARDED_BY(mu) = false;
  uint64_t close_code GUARDED_BY(mu) = 0;
  std::string close_reason GUARDED_BY(mu);
  // A normal close: the stream's end goes after the written bytes; the connection closes once
  // all is acknowledged or at close_deadline.
  bool graceful GUARDED_BY(mu) = false;
  bool fin_sent GUARDED_BY(mu) = false;
  Clock::time_point close_deadline GUARDED_BY(mu) = Clock::time_point::max();
  bool lingering GUARDED_BY(mu) = false;  // counted in the client loops' Hold
  // The peer's RESET_STREAM or STOP_SENDING: Read and Write fail with stream_err from then on.
  errs::Error stream_err GUARDED_BY(mu);
  std::optional<uint64_t> reset_code GUARDED_BY(mu);
  Clock::time_point read_deadline GUARDED_BY(mu) = Clock::time_point::max();
  Clock::time_point write_deadline GUARDED_BY(mu) = Clock::time_point::max();
  bool interrupt GUARDED_BY(mu) = false;
  bool ready_pending GUARDED_BY(mu) = false;  // the loop-side consumer has news (Wake)
  bool wake_waiters GUARDED_BY(mu) = false;   // blocked callers have news (Wake)
  int writers_waiting GUARDED_BY(mu) = 0;     // callers blocked in Write
  ngtcp2_tstamp armed_at GUARDED_BY(mu) = UINT64_MAX;  // when `timer` fires
  loop::TimerID timer = 0;           // loop thread
  loop::TimerID stream_timer = 0;    // loop thread
  std::vector<uint8_t> out;          // loop thread: packet buffer
  std::function<void()> on_ready;    // loop thread: the loop-side consumer (Conn::OnReady)

  ~Session() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  // Loop thread, with mu held.
  void Fail(errs::Error e) REQUIRES(mu);
  void Flush() REQUIRES(mu);
  // The timer at the library's expiry, or `at_least` from now when that is later.
  void Arm(ngtcp2_duration at_least = 0) REQUIRES(mu);
  void SendPacket(const uint8_t* p, size_t n);
  // Reads one packet; what it calls for is sent by the caller (Handle).
  void Received(const uint8_t* data, size_t n, const ngtcp2_path& path) REQUIRES(mu);
  void CloseNow() REQUIRES(mu);
  // Whether a requested close still waits for the written bytes to be sent and acknowledged.
  bool Lingers() const REQUIRES(mu) {
    return graceful && !stream_err && Clock::now() < close_deadline;
  }
  void StreamReset(uint64_t code) REQUIRES(mu) {
    if (stream_err) return;
    reset_code = code;
    stream_err = errs::WithCause(fmt::format("stream reset by peer with application error {:#x}", code), ErrStreamReset());
    wake_waiters = true;
    ready_pending = true;
  }
  void Release();  // loop thread, without mu: drops the endpoint's references
  void HandshakeOver();  // loop thread: no longer counted as a handshake in flight
  void OnTimer();
  void RequestFlush() REQUIRES(mu);
  // Something a reader or writer waits for has happened.
  // The wake-up itself comes after mu is released (Notify, NotifyWaiters), so that a woken
  // caller does not at once block on the lock the loop still holds.
  void Wake() REQUIRES(mu) {
    wake_waiters = true;
    ready_pending = true;
  }
  // Received bytes into buf (0: none); the window is given back once a quarter is read.
  size_t Take(std::span<uint8_t> buf) REQUIRES(mu) {
    size_t n = std::min(buf.size(), rbuf.size() - rpos);
    if (n == 0) return 0;
    std::memcpy(buf.data(), rbuf.data() + rpos, n);
    rpos += n;
    consumed += n;
    if (consumed >= kStreamWindow / 4) RequestFlush();
    return n;
  }
  // Loop thread, without mu: wakes whom Wake marked, blocked callers and the loop-side consumer.
  void Notify();
  // Any thread, without mu: wakes the blocked callers Wake marked.
  void NotifyWaiters();

  errs::Error Setup(const ngtcp2_cid* dcid, const ngtcp2_cid* scid, const ngtcp2_cid* odcid, uint32_t version)
      REQUIRES(mu);
};

namespace {

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
  auto* s = static_cast<Session*>(ref->user_data);
  s->mu.AssertHeld();  // called inside ngtcp2, under the connection's lock
  return s->conn;
}

Session* S(void* user_data) { return static_cast<Session*>(user_data); }

int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data, size_t len,
                     void* user_data, void*) {
  Session* s = S(user_data);
  s->mu.AssertHeld();
  if (stream_id != s->stream_id) return 0;  // only the first stream carries data
  // What was read goes once it is all read, or once it is much (a reader that never catches up).
  if (s->rpos > 0 && (s->rpos == s->rbuf.size() || s->rpos >= kStreamWindow / 4)) {
    s->rbuf.erase(s->rbuf.begin(), s->rbuf.begin() + static_cast<ptrdiff_t>(s->rpos));
    s->rpos = 0;
  }
  s->rbuf.insert(s->rbuf.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rfin = true;
  s->Wake();
  return 0;
}

int OnStreamOpen(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  Session* s = S(user_data);
  s->mu.AssertHeld();
  if (s->stream_id < 0 && (stream_id & 0x2) == 0) {
    s->stream_id = stream_id;
    s->Wake();
  }
  return 0;
}

int OnAcked(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t len, void* user_data, void*) {
  Session* s = S(user_data);
  s->mu.AssertHeld();
  if (stream_id != s->stream_id) return 0;
  if (offset + len > s->acked) s->acked = offset + len;
  while (!s->chunks.empty() && s->send_base + s->chunks.front().size() <= s->acked) {
    s->send_base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  // Room to write: news for a blocked writer and the loop-side consumer, not for a reader.
  if (s->writers_waiting > 0) s->wake_waiters = true;
  s->ready_pending = true;
  return 0;
}

// The peer's RESET_STREAM (its sending ended) or STOP_SENDING (it reads no more): with one
// stream per connection, either ends the connection's use, so both sides' calls fail at once.
int OnStreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t code, void* user_data, void*) {
  Session* s = S(user_data);
  s->mu.AssertHeld();
  if (stream_id == s->stream_id) s->StreamReset(code);
  return 0;
}

int OnStopSending(ngtcp2_conn*, int64_t stream_id, uint64_t code, void* user_data, void*) {
  Session* s = S(user_data);
  s->mu.AssertHeld();
  if (stream_id == s->stream_id) s->StreamReset(code);
  return 0;
}

int OnStreamClose(ngtcp2_conn*, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
  Session* s = S(user_data);
  s->mu.AssertHeld();
  if (stream_id == s->stream_id) {
    s->rfin = true;
    s->Wake();
  }
  return 0;
}

int OnHandshakeCompleted(ngtcp2_conn*, void* user_data) {
  Session* s = S(user_data);
  s->mu.AssertHeld();
  s->handshake_done = true;
  s->state.handshake_complete = true;
  s->state.version = tls::kVersionTLS13;
  if (const char* name = gnutls_cipher_get_name(gnutls_cipher_get(s->tls))) s->state.cipher_suite = name;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s->tls, &proto) == 0) {
    s->state.negotiated_protocol.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  s->Wake();
  return 0;
}

int OnNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  Session* s = S(user_data);
  uint8_t buf[NGTCP2_MAX_CIDLEN];
  Rand(buf, cidlen, nullptr);
  ngtcp2_cid_init(cid, buf, cidlen);
  Rand(token, NGTCP2_STATELESS_RESET_TOKENLEN, nullptr);
  if (s->ep->server) {
    std::string key(reinterpret_cast<const char*>(buf), cidlen);
    s->cids.push_back(key);
    s->ep->AddCID(std::move(key), s->shared_from_this());
  }
  return 0;
}

int OnExtendStreams(ngtcp2_conn*, uint64_t, void*) { return 0; }

// The peer's chain goes to the program's hook; its error refuses the handshake.
int VerifyPeer(gnutls_session_t tls) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(tls));
  Session* s = static_cast<Session*>(ref->user_data);
  s->mu.AssertHeld();
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls, &n);
  std::vector<tls::DER> chain;
  for (unsigned i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  const auto& hook = s->ep->config->settings().verify_peer;
  if (chain.empty()) {
    if (!s->ep->server || s->ep->config->settings().client_auth != tls::ClientAuth::kNone) {
      s->verify_err = kError.New("peer sent no certificate");
      return -1;
    }
    return 0;
  }
  if (hook) {
    if (errs::Error e = hook(chain)) {
      s->verify_err = e;
      return -1;
    }
  }
  s->state.peer_certificates = std::move(chain);
  return 0;
}

}  // namespace

errs::Error Session::Setup(const ngtcp2_cid* dcid, const ngtcp2_cid* scid, const ngtcp2_cid* odcid, uint32_t version) {
  ngtcp2_callbacks cb{};
  const bool server = ep->server;
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = OnNewCID;
  cb.recv_stream_data = OnRecvStreamData;
  cb.stream_open = OnStreamOpen;
  cb.acked_stream_data_offset = OnAcked;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.stream_stop_sending = OnStopSending;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.extend_max_local_streams_bidi = OnExtendStreams;

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = Now();
  st.handshake_timeout = static_cast<ngtcp2_duration>(ep->settings.handshake_timeout.count());
  st.max_window = 16 << 20;
  st.max_stream_window = 16 << 20;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = 4 * kStreamWindow;
  params.initial_max_streams_bidi = server ? 1 : 0;  // one stream per connection
  params.initial_max_streams_uni = 0;
  params.max_udp_payload_size = kMaxDatagram;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(ep->settings.idle_timeout.count());
  if (server) params.original_dcid = *odcid;

  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&ep->local), AddrLen(ep->local)},
                   {reinterpret_cast<sockaddr*>(&remote), AddrLen(remote)}, nullptr};
  int rv = server ? ngtcp2_conn_server_new(&conn, dcid, scid, &path, version, &cb, &st, &params, nullptr, this)
                  : ngtcp2_conn_client_new(&conn, dcid, scid, &path, version, &cb, &st, &params, nullptr, this);
  if (rv != 0) return kError.Newf("new connection: {}", ngtcp2_strerror(rv));
  if (ep->settings.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(ep->settings.keep_alive.count()));
  }

  int r = gnutls_init(&tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (r != 0) {
    tls = nullptr;
    return GnutlsError("tls session", r);
  }
  r = gnutls_priority_set_direct(
      tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
      nullptr);
  if (r == 0) r = server ? ngtcp2_crypto_gnutls_configure_server_session(tls) : ngtcp2_crypto_gnutls_configure_client_session(tls);
  if (r == 0) r = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->creds->cred);
  if (r != 0) return kError.New("tls session setup failed");
  const tls::Settings& ts = ep->config->settings();
  std::vector<gnutls_datum_t> alpn;
  for (const std::string& p : ts.alpn) {
    alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  if (!alpn.empty() && gnutls_alpn_set_protocols(tls, alpn.data(), static_cast<unsigned>(alpn.size()),
                                                 GNUTLS_ALPN_MANDATORY) != 0) {
    return kError.New("alpn setup failed");
  }
  if (server && ts.client_auth != tls::ClientAuth::kNone) {
    gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
  }
  if (!server && !ts.server_name.empty()) {
    gnutls_server_name_set(tls, GNUTLS_NAME_DNS, ts.server_name.data(), ts.server_name.size());
  }
  gnutls_session_set_verify_function(tls, VerifyPeer);
  ref.get_conn = GetConn;
  ref.user_data = this;
  gnutls_session_set_ptr(tls, &ref);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  out.resize(kMaxPacket);
  return {};
}

void Session::SendPacket(const uint8_t* p, size_t n) {
  if (ep->server) {
    (void)::sendto(ep->fd, p, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&remote), AddrLen(remote));
  } else {
    (void)::send(ep->fd, p, n, MSG_DONTWAIT);
  }
}

void Session::Fail(errs::Error e) {
  if (done) return;
  done = true;
  if (verify_err) e = verify_err;
  err = std::move(e);
  Wake();
  ep->cv.notify_all();
}

void Session::CloseNow() {
  if (conn == nullptr || done) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(
      &cc, close_code, reinterpret_cast<const uint8_t*>(close_reason.data()), close_reason.size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, out.data(), out.size(), &cc, Now());
  if (n > 0) SendPacket(out.data(), static_cast<size_t>(n));
  Fail(net::ErrClosed());
}

void Session::Flush() {
  if (done || conn == nullptr) return;
  // Window the caller gave back by reading.
  if (consumed > 0 && stream_id >= 0) {
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, consumed);
    ngtcp2_conn_extend_max_offset(conn, consumed);
    consumed = 0;
  }
  if (close_requested && !Lingers()) {
    CloseNow();
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  bool stream_blocked = false;
  for (int packets = 0; packets < 64; ++packets) {
    ngtcp2_vec vec[8];
    size_t nvec = 0;
    int64_t sid = -1;
    const bool fin = graceful && !fin_sent;
    if (!stream_blocked && stream_id >= 0 && (sent_off < queued_end || fin)) {
      uint64_t off = send_base;
      for (auto& c : chunks) {
        if (nvec == 8) break;
        uint64_t end = off + c.size();
        if (end > sent_off) {
          size_t skip = static_cast<size_t>(sent_off > off ? sent_off - off : 0);
          vec[nvec++] = {c.data() + skip, c.size() - skip};
        }
        off = end;
      }
      sid = stream_id;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, nullptr, out.data(), out.size(), &ndatalen,
                                               fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE, sid,
                                               nvec ? vec : nullptr, nvec, Now());
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        stream_blocked = true;
        // A closing stream that can send nothing more (the peer stopped it) has nothing to wait for.
        if (close_requested && n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          CloseNow();
          return;
        }
        continue;
      }
      Fail(kError.Newf("write: {}", ngtcp2_strerror(static_cast<int>(n))));
      return;
    }
    if (ndatalen > 0) sent_off += static_cast<uint64_t>(ndatalen);
    // The FIN rides with the frame that carries the last byte (or alone when none is left).
    if (fin && sid >= 0 && ndatalen >= 0 && sent_off == queued_end) fin_sent = true;
    if (n == 0) break;
    SendPacket(out.data(), static_cast<size_t>(n));
  }
  if (close_requested && fin_sent && acked >= queued_end) CloseNow();
}

void Session::Arm(ngtcp2_duration at_least) {
  if (done || conn == nullptr) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  if (at_least > 0 && exp != UINT64_MAX) exp = std::max(exp, Now() + at_least);
  if (graceful) {
    exp = std::min(exp, static_cast<ngtcp2_tstamp>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(close_deadline.time_since_epoch()).count()));
  }
  if (timer) ep->loop->Cancel(timer);
  timer = 0;
  armed_at = exp;
  if (exp == UINT64_MAX) return;
  ngtcp2_tstamp now = Now();
  auto d = std::chrono::nanoseconds(exp > now ? exp - now : 0);
  std::weak_ptr<Session> w = weak_from_this();
  timer = ep->loop->After(d, [w] {
    if (auto s = w.lock()) s->OnTimer();
  });
}

void Session::Notify() {
  bool waiters, ready;
  {
    mutex::Lock lock(mu);
    waiters = wake_waiters;
    ready = ready_pending && on_ready;
    wake_waiters = ready_pending = false;
  }
  if (waiters) cv.notify_all();
  if (!ready) return;
  std::function<void()> fn = on_ready;  // may replace on_ready
  fn();
}

void Session::NotifyWaiters() {
  bool waiters;
  {
    mutex::Lock lock(mu);
    waiters = wake_waiters;
    wake_waiters = false;
  }
  if (waiters) cv.notify_all();
}

void Session::OnTimer() {
  bool ended;
  {
    mutex::Lock lock(mu);
    timer = 0;
    armed_at = UINT64_MAX;
    if (!done && conn) {
      int rv = ngtcp2_conn_handle_expiry(conn, Now());
      if (rv != 0) {
        Fail(rv == NGTCP2_ERR_IDLE_CLOSE ? net::NetError(kError.New("timeout: no recent network activity"), true)
             : rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? net::NetError(kError.New("timeout: handshake did not complete in time"), true)
                                                   : kError.Newf("{}", ngtcp2_strerror(rv)));
      } else {
        Flush();
      }
      Arm();
    }
    ended = done;
  }
  Notify();
  if (ended) Release();
}

void Session::RequestFlush() {
  // Posted also when done: the loop then drops the endpoint's references (Release).
  if (flush_posted) return;
  flush_posted = true;
  std::weak_ptr<Session> w = weak_from_this();
  ep->Post([w] {
    auto s = w.lock();
    if (!s) return;
    bool ended;
    {
      mutex::Lock lock(s->mu);
      s->flush_posted = false;
      s->Flush();
      s->Arm();
      ended = s->done;
    }
    s->Notify();
    if (ended) s->Release();
  });
}

void Session::Received(const uint8_t* data, size_t n, const ngtcp2_path& path) {
  if (done) return;
  int rv = ngtcp2_conn_read_pkt(conn, &path, nullptr, data, n, Now());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      Fail(FromCloseError(cc));
      return;
    }
    // A packet the library refuses ends this connection only.
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize w = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, out.data(), out.size(), &cc, Now());
    if (w > 0) SendPacket(out.data(), static_cast<size_t>(w));
    Fail(kError.Newf("{}", ngtcp2_strerror(rv)));
    return;
  }
}

void Session::HandshakeOver() {
  if (!in_handshake) return;
  in_handshake = false;
  --ep->handshaking;
}

void Session::Release() {
  HandshakeOver();
  bool held;
  {
    mutex::Lock lock(mu);
    held = lingering;
    lingering = false;
  }
  if (held) ep->loops->Drop();
  if (timer) ep->loop->Cancel(timer);
  if (stream_timer) ep->loop->Cancel(stream_timer);
  timer = stream_timer = 0;
  if (ep->server) {
    for (const std::string& c : cids) ep->DropCID(c);
    cids.clear();
  } else if (ep->client.get() == this) {
    ep->Stop();
  }
}

void Endpoint::AddCID(std::string cid, std::shared_ptr<Session> s) {
  if (group) group->Add(cid, shared_from_this());
  by_cid[std::move(cid)] = std::move(s);
}

void Endpoint::DropCID(const std::string& cid) {
  if (by_cid.erase(cid) > 0 && group) group->Drop(cid);
}

void ListenerGroup::Add(const std::string& cid, const std::shared_ptr<Endpoint>& ep) {
  mutex::Lock lock(mu_);
  owners_[cid] = ep;
}

void ListenerGroup::Drop(const std::string& cid) {
  mutex::Lock lock(mu_);
  owners_.erase(cid);
}

std::shared_ptr<Endpoint> ListenerGroup::Owner(const std::string& cid) {
  mutex::Lock lock(mu_);
  auto it = owners_.find(cid);
  return it == owners_.end() ? nullptr : it->second.lock();
}

void Endpoint::Stop() {
  if (watching) {
    loop->Unwatch(fd);
    watching = false;
  }
  std::shared_ptr<Session> c = std::move(client);
  std::shared_ptr<Endpoint> keep = std::move(self);  // may be the last reference
  (void)keep;
}

void Endpoint::OnReady(uint32_t) {
  std::shared_ptr<Endpoint> keep = shared_from_this();
  // A few datagrams per system call; a short batch means the socket is drained.
  constexpr unsigned kBatch = 8;
  uint8_t bufs[kBatch][kMaxDatagram];
  sockaddr_storage from[kBatch];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (int round = 0; round < 32 && watching; ++round) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i], sizeof bufs[i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    for (int i = 0; i < got; ++i) {
      // Larger than the transport parameters allow: not from a peer of ours.
      if (msgs[i].msg_len == 0 || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) continue;
      Handle(bufs[i], msgs[i].msg_len, from[i]);
      if (!watching) return;
    }
    if (static_cast<unsigned>(got) < kBatch) return;
  }
}

void Endpoint::Handle(const uint8_t* buf, size_t len, const sockaddr_storage& from) {
  const ssize_t n = static_cast<ssize_t>(len);
  std::shared_ptr<Session> s;
  if (!server) {
    s = client;
  } else {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, buf, static_cast<size_t>(n), kCIDLen) != 0) return;
    std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    auto it = by_cid.find(dcid);
    if (it != by_cid.end()) {
      s = it->second;
    } else {
      // Another socket's connection, whose peer's address now leads here.
      if (std::shared_ptr<Endpoint> owner = group ? group->Owner(dcid) : nullptr; owner && owner.get() != this) {
        owner->Post([owner, packet = std::vector<uint8_t>(buf, buf + len), from] {
          if (owner->watching) owner->Handle(packet.data(), packet.size(), from);
        });
        return;
      }
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, buf, static_cast<size_t>(n)) != 0) return;
      {
        mutex::Lock lock(mu);
        if (closed) return;
      }
      if (handshaking >= settings.max_handshakes) return;
      s = std::make_shared<Session>();
      s->ep = shared_from_this();
      s->remote = from;
      s->remote_text = AddrText(from);
      uint8_t scid_bytes[kCIDLen];
      Rand(scid_bytes, kCIDLen, nullptr);
      ngtcp2_cid scid;
      ngtcp2_cid_init(&scid, scid_bytes, kCIDLen);
      mutex::Lock lock(s->mu);
      if (s->Setup(&hd.scid, &scid, &hd.dcid, hd.version)) return;
      std::string key(reinterpret_cast<const char*>(scid_bytes), kCIDLen);
      s->cids.push_back(key);
      AddCID(std::move(key), s);
      // The client's first DCID routes its retransmitted Initials.
      std::string first(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
      s->cids.push_back(first);
      AddCID(std::move(first), s);
      s->in_handshake = true;
      ++handshaking;
    }
  }
  if (!s) return;
  bool ended;
  bool handoff = false;
  {
    mutex::Lock lock(s->mu);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), AddrLen(local)},
                     {reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&from)), AddrLen(from)}, nullptr};
    s->Received(buf, static_cast<size_t>(n), path);
    if (s->handshake_done) s->HandshakeOver();
    if (server && s->handshake_done && !s->queued && !s->done) {
      s->queued = true;
      mutex::Lock alock(mu);
      if (closed || (!serve && pending.size() >= kMaxPending)) {
        s->close_code = 0;
        s->CloseNow();
      } else if (serve) {
        handoff = true;
      } else {
        pending.push_back(s);
        cv.notify_all();
      }
    }
    if (server && s->handshake_done && s->stream_id < 0 && s->stream_timer == 0 && !s->done) {
      // A peer that finished the handshake must open its stream in time.
      std::weak_ptr<Session> w = s;
      s->stream_timer = loop->After(settings.handshake_timeout, [w] {
        auto ss = w.lock();
        if (!ss) return;
        bool end;
        {
          mutex::Lock l(ss->mu);
          ss->stream_timer = 0;
          if (ss->stream_id < 0) ss->CloseNow();
          end = ss->done;
        }
        ss->Notify();
        if (end) ss->Release();
      });
    }
  }
  if (handoff) serve(std::make_unique<Conn>(s));
  s->Notify();
  {
    // What the packet calls for goes out after the consumers had their turn, so that an answer
    // carries the acknowledgement. A client's acknowledgement alone waits a little for the
    // caller's next write to carry it (the library would send it at once on a short path).
    mutex::Lock lock(s->mu);
    if (!server && s->handshake_done && s->stream_id >= 0 && s->sent_off == s->queued_end && !s->close_requested) {
      s->Arm(kAckCoalesce);
    } else {
      s->Flush();
      s->Arm();
    }
    ended = s->done;
  }
  if (ended) s->Release();
}

// Conn.

Conn::Conn(std::shared_ptr<Session> s, std::shared_ptr<ClientLoops> loops) : loops_(std::move(loops)), s_(std::move(s)) {}

Conn::~Conn() { (void)CloseWithError(0, ""); }

errs::Error Conn::AcceptStream(const context::Context& ctx) {
  Session& s = *s_;
  context::Registration reg = ctx.OnDone([&s] {
    mutex::Lock lock(s.mu);
    s.cv.notify_all();
  });
  mutex::Lock lock(s.mu);
  lock.Wait(s.cv, [&]() NO_THREAD_SAFETY_ANALYSIS { return s.stream_id >= 0 || s.done || ctx.Done(); });
  if (s.stream_id >= 0) return {};
  if (s.done) return s.err;
  return ctx.Err();
}

bool Conn::HasStream() const {
  mutex::Lock lock(s_->mu);
  return s_->stream_id >= 0;
}

errs::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  Session& s = *s_;
  mutex::Lock lock(s.mu);
  for (;;) {
    if (s.stream_err) return errs::Unexpected(s.stream_err);
    if (size_t n = s.Take(buf); n > 0) return n;
    if (s.rfin) return errs::Unexpected(errs::Eof());
    if (s.done) return errs::Unexpected(s.err);
    if (s.interrupt) {
      s.interrupt = false;
      return errs::Unexpected(net::ErrInterrupted());
    }
    if (Clock::now() >= s.read_deadline) {
      return errs::Unexpected(net::NetError(kError.New("read: i/o timeout"), true));
    }
    auto ready = [&]() NO_THREAD_SAFETY_ANALYSIS {
      return s.rpos < s.rbuf.size() || s.rfin || s.done || s.stream_err || s.interrupt ||
             Clock::now() >= s.read_deadline;
    };
    if (s.read_deadline == Clock::time_point::max()) {
      lock.Wait(s.cv, ready);
    } else {
      (void)lock.WaitUntil(s.cv, s.read_deadline, ready);
    }
  }
}

errs::Result<size_t> Conn::Write(std::span<const uint8_t> data) {
  Session& s = *s_;
  mutex::Lock lock(s.mu);
  for (;;) {
    if (s.stream_err) return errs::Unexpected(s.stream_err);
    if (s.done) return errs::Unexpected(s.err);
    if (s.close_requested) return errs::Unexpected(net::ErrClosed());
    if (s.queued_end - s.acked < kSendLimit) break;
    if (Clock::now() >= s.write_deadline) {
      return errs::Unexpected(net::NetError(kError.New("write: i/o timeout"), true));
    }
    auto ready = [&]() NO_THREAD_SAFETY_ANALYSIS {
      return s.done || s.close_requested || s.stream_err || s.queued_end - s.acked < kSendLimit ||
             Clock::now() >= s.write_deadline;
    };
    ++s.writers_waiting;
    if (s.write_deadline == Clock::time_point::max()) {
      lock.Wait(s.cv, ready);
    } else {
      (void)lock.WaitUntil(s.cv, s.write_deadline, ready);
    }
    --s.writers_waiting;
  }
  if (!data.empty()) {
    s.chunks.emplace_back(data.begin(), data.end());
    s.queued_end += data.size();
    // The packets go out from this thread at once (every ngtcp2 call is under the lock); the
    // loop then re-arms the timers and takes over what the congestion window held back. With
    // all of it sent and the loop's timer due first anyway (it re-arms then), the loop is left
    // alone: no wake-up per write.
    if (s.stream_id >= 0) s.Flush();
    if (s.done || s.stream_id < 0 || s.sent_off < s.queued_end || ngtcp2_conn_get_expiry(s.conn) < s.armed_at) {
      s.RequestFlush();
    }
    lock.Unlock();
    s.NotifyWaiters();  // a failure the flush met
  }
  return data.size();
}

void Conn::SetReadDeadline(Clock::time_point t) {
  mutex::Lock lock(s_->mu);
  s_->read_deadline = t;
  s_->cv.notify_all();
}

void Conn::SetWriteDeadline(Clock::time_point t) {
  mutex::Lock lock(s_->mu);
  s_->write_deadline = t;
  s_->cv.notify_all();
}

void Conn::Interrupt() {
  mutex::Lock lock(s_->mu);
  s_->interrupt = true;
  s_->cv.notify_all();
}

errs::Error Conn::CloseWithError(uint64_t code, std::string_view reason) {
  Session& s = *s_;
  mutex::Lock lock(s.mu);
  if (s.close_requested || s.done) return {};
  s.close_requested = true;
  s.close_code = code;
  s.close_reason = std::string(reason);
  // Nothing written: nothing to wait for (and the peer sees no stream it never had).
  if (code == 0 && s.stream_id >= 0 && s.queued_end > 0) {
    s.graceful = true;
    s.close_deadline = Clock::now() + s.ep->settings.close_linger;
    // A dialled connection's loop must keep running until it is done.
    if (s.ep->loops != nullptr) {
      s.lingering = true;
      s.ep->loops->Hold();
    }
  }
  s.cv.notify_all();
  s.RequestFlush();
  return {};
}

std::optional<uint64_t> Conn::ResetCode() const {
  mutex::Lock lock(s_->mu);
  return s_->reset_code;
}

void Conn::ResetStream(uint64_t code) {
  s_->ep->Post([w = std::weak_ptr<Session>(s_), code] {
    auto s = w.lock();
    if (!s) return;
    {
      mutex::Lock lock(s->mu);
      if (s->done || s->stream_id < 0) return;
      (void)ngtcp2_conn_shutdown_stream(s->conn, s->stream_id, code);
      if (!s->stream_err) s->stream_err = kError.Newf("stream reset with application error {:#x}", code);
      s->Wake();
      s->Flush();
      s->Arm();
    }
    s->Notify();
  });
}

loop::Loop& Conn::Loop() const { return *s_->ep->loop; }

void Conn::OnReady(std::function<void()> ready) {
  Session& s = *s_;
  s.on_ready = std::move(ready);
  if (!s.on_ready) return;
  {
    mutex::Lock lock(s.mu);
    s.ready_pending = true;
  }
  // What came before it (bytes with the handshake's last packet) is told of in the next turn.
  s.ep->Post([w = std::weak_ptr<Session>(s_)] {
    if (auto sp = w.lock()) sp->Notify();
  });
}

errs::Result<size_t> Conn::TryRead(std::span<uint8_t> buf) {
  Session& s = *s_;
  mutex::Lock lock(s.mu);
  if (s.stream_err) return errs::Unexpected(s.stream_err);
  if (size_t n = s.Take(buf); n > 0) return n;
  if (s.rfin) return errs::Unexpected(errs::Eof());
  if (s.done) return errs::Unexpected(s.err);
  return 0;
}

bool Conn::Readable() const {
  mutex::Lock lock(s_->mu);
  return s_->rpos < s_->rbuf.size() || s_->rfin || s_->done || s_->stream_err;
}

errs::Result<size_t> Conn::TryWrite(std::span<const uint8_t> data) {
  Session& s = *s_;
  mutex::Lock lock(s.mu);
  if (s.stream_err) return errs::Unexpected(s.stream_err);
  if (s.done) return errs::Unexpected(s.err);
  if (s.close_requested) return errs::Unexpected(net::ErrClosed());
  uint64_t queued = s.queued_end - s.acked;
  size_t n = queued >= kSendLimit ? 0 : std::min<size_t>(data.size(), static_cast<size_t>(kSendLimit - queued));
  if (n == 0) return 0;
  s.chunks.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
  s.queued_end += n;
  if (s.stream_id >= 0) {
    s.Flush();
    s.Arm();
  }
  if (s.done) return errs::Unexpected(s.err);
  return n;
}

tls::ConnectionState Conn::State() const {
  mutex::Lock lock(s_->mu);
  return s_->state;
}

std::string Conn::LocalAddr() const { return s_->ep->local_text; }
std::string Conn::RemoteAddr() const { return s_->remote_text; }

// Listener.

namespace {

errs::Result<std::shared_ptr<Creds>> CredsFor(const std::shared_ptr<const tls::Config>& config) {
  if (!config) return errs::Unexpected(kError.New("tls config is not set"));
  return MakeCreds(config->settings());
}

}  // namespace

errs::Result<std::unique_ptr<Listener>> Listener::Listen(int fd, std::shared_ptr<const tls::Config> config,
                                                         Settings settings, loop::Loop* lp,
                                                         std::shared_ptr<ListenerGroup> group) {
  auto creds = CredsFor(config);
  if (!creds) return errs::Unexpected(creds.error());
  std::unique_ptr<loop::Pool> own;
  if (lp == nullptr) {
    own = std::make_unique<loop::Pool>();
    if (errs::Error e = own->Start(1)) return errs::Unexpected(e);
    lp = &own->At(0);
  }
  auto ep = std::make_shared<Endpoint>();
  ep->loop = lp;
  ep->fd = fd;
  ep->server = true;
  ep->group = std::move(group);
  ep->config = std::move(config);
  ep->creds = std::move(*creds);
  ep->settings = settings;
  socklen_t len = sizeof ep->local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ep->local), &len) != 0) {
    return errs::Unexpected(kError.Newf("udp socket: {}", std::strerror(errno)));
  }
  ep->local_text = AddrText(ep->local);
  int flags = ::fcntl(fd, F_GETFL);
  (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // The socket is watched from the loop thread; wait until it is.
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  errs::Error watch_err;
  lp->Post([&, ep] {
    errs::Error e = ep->loop->Watch(ep->fd, loop::kReadable, ep.get());
    if (!e) {
      ep->watching = true;
      ep->self = ep;
    }
    std::lock_guard g(m);
    watch_err = e;
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(m);
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return ready; })) {
      return errs::Unexpected(kError.New("event loop did not answer"));
    }
  }
  if (watch_err) return errs::Unexpected(watch_err);
  return std::unique_ptr<Listener>(new Listener(std::move(ep), std::move(own)));
}

Listener::~Listener() {
  (void)Close();
  own_.reset();
}

errs::Result<std::unique_ptr<Conn>> Listener::Accept(const context::Context& ctx) {
  Endpoint& ep = *ep_;
  context::Registration reg = ctx.OnDone([&ep] {
    mutex::Lock lock(ep.mu);
    ep.cv.notify_all();
  });
  mutex::Lock lock(ep.mu);
  for (;;) {
    // A connection that failed while queued is still handed out: its first use reports why.
    // (Its own lock is not taken here: the loop takes the queue's lock under it.)
    if (!ep.pending.empty()) {
      std::shared_ptr<Session> s = std::move(ep.pending.front());
      ep.pending.pop_front();
      return std::make_unique<Conn>(std::move(s));
    }
    if (ep.closed) return errs::Unexpected(net::ErrClosed());
    if (ctx.Done()) return errs::Unexpected(ctx.Err());
    lock.Wait(ep.cv);
  }
}

errs::Error Listener::Close() {
  std::shared_ptr<Endpoint> ep = ep_;
  {
    mutex::Lock lock(ep->mu);
    if (ep->closed) return {};
    ep->closed = true;
    ep->pending.clear();
    ep->cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  ep->Post([&, ep] {
    std::map<std::string, std::shared_ptr<Session>> all = std::move(ep->by_cid);
    ep->by_cid.clear();
    if (ep->group) {
      for (auto& [cid, s] : all) ep->group->Drop(cid);
    }
    for (auto& [cid, s] : all) {
      {
        mutex::Lock lock(s->mu);
        s->close_code = 0;
        s->CloseNow();
      }
      s->Notify();
    }
    for (auto& [cid, s] : all) {
      if (s->timer) ep->loop->Cancel(s->timer);
      if (s->stream_timer) ep->loop->Cancel(s->stream_timer);
      s->timer = s->stream_timer = 0;
      s->cids.clear();
      s->HandshakeOver();
    }
    ep->serve = nullptr;
    ep->Stop();
    std::lock_guard g(m);
    finished = true;
    cv.notify_all();
  });
  std::unique_lock l(m);
  if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return finished; })) {
    return kError.New("event loop did not answer");
  }
  return {};
}

std::string Listener::Addr() const { return ep_->local_text; }

void Listener::ServeOnLoop(std::function<void(std::unique_ptr<Conn>)> fn) {
  ep_->Post([ep = ep_, fn = std::move(fn)]() mutable {
    std::deque<std::shared_ptr<Session>> waiting;
    {
      mutex::Lock lock(ep->mu);
      if (ep->closed) return;
      waiting = std::move(ep->pending);
      ep->pending.clear();
    }
    ep->serve = std::move(fn);
    for (auto& s : waiting) ep->serve(std::make_unique<Conn>(std::move(s)));
  });
}

// Dial.

namespace {

errs::Result<sockaddr_storage> Resolve(std::string_view address) {
  auto hp = address.rfind(':');
  if (hp == std::string_view::npos) return errs::Unexpected(kError.Newf("address {}: missing port", address));
  std::string host(address.substr(0, hp)), port(address.substr(hp + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rv = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rv != 0) {
    return errs::Unexpected(kError.Newf("lookup {}: {}", address, gai_strerror(rv)));
  }
  sockaddr_storage sa{};
  std::memcpy(&sa, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  return sa;
}

}  // namespace

ClientLoops::ClientLoops(size_t max) : max_(std::max<size_t>(1, max)) {
  // The errors its loops end connections with are made first, so they outlive a ClientLoops
  // that a static holds (statics go in the reverse order they were made).
  (void)net::ErrClosed();
  (void)ErrPeerClosedOK();
  (void)ErrStreamReset();
}

ClientLoops::~ClientLoops() {
  std::vector<std::unique_ptr<loop::Pool>> pools;
  {
    mutex::Lock lock(mu_);
    // Each is bounded by its own close_linger; this bound only guards against a stuck loop.
    (void)lock.WaitUntil(idle_, Clock::now() + std::chrono::seconds(30),
                         [&]() NO_THREAD_SAFETY_ANALYSIS { return lingering_ == 0; });
    pools = std::move(pools_);
  }
  // Stopped without the lock: a connection still lingering when the wait gave up ends on its
  // loop in Drop, which takes it, and the join waits for that loop.
  for (auto& p : pools) p->Stop();
}

void ClientLoops::Hold() {
  mutex::Lock lock(mu_);
  ++lingering_;
}

void ClientLoops::Drop() {
  mutex::Lock lock(mu_);
  if (--lingering_ == 0) idle_.notify_all();
}

errs::Result<loop::Loop*> ClientLoops::Next() {
  mutex::Lock lock(mu_);
  if (pools_.size() < max_) {
    auto p = std::make_unique<loop::Pool>();
    errs::Error err = p->Start(1);
    if (!err) {
      pools_.push_back(std::move(p));
    } else if (pools_.empty()) {
      return errs::Unexpected(err);
    }
  }
  return &pools_[next_++ % pools_.size()]->At(0);
}

errs::Result<std::shared_ptr<Creds>> ClientLoops::CredsFor(const std::shared_ptr<const tls::Config>& config) {
  mutex::Lock lock(mu_);
  if (creds_ && creds_config_.lock() == config) return creds_;
  auto c = quicnet::CredsFor(config);
  if (!c) return c;
  creds_config_ = config;
  creds_ = *c;
  return creds_;
}

errs::Result<std::unique_ptr<Conn>> Dial(const context::Context& ctx, std::string_view address,
                                         std::shared_ptr<const tls::Config> config, Settings settings,
                                         std::shared_ptr<ClientLoops> loops) {
  if (!loops) return errs::Unexpected(kError.New("no client loops"));
  auto creds = loops->CredsFor(config);
  if (!creds) return errs::Unexpected(creds.error());
  auto remote = Resolve(address);
  if (!remote) return errs::Unexpected(remote.error());
  auto lp = loops->Next();
  if (!lp) return errs::Unexpected(lp.error());
  int fd = ::socket(remote->ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::Unexpected(kError.Newf("udp socket: {}", std::strerror(errno)));
  auto ep = std::make_shared<Endpoint>();
  ep->fd = fd;
  ep->owns_fd = true;
  ep->loop = *lp;
  ep->loops = loops.get();
  ep->config = std::move(config);
  ep->creds = std::move(*creds);
  ep->settings = settings;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*remote), AddrLen(*remote)) != 0) {
    return errs::Unexpected(net::NetError(kError.Newf("dial udp {}: {}", address, std::strerror(errno)), false));
  }
  socklen_t len = sizeof ep->local;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&ep->local), &len);
  ep->local_text = AddrText(ep->local);
  auto s = std::make_shared<Session>();
  s->ep = ep;
  s->remote = *remote;
  s->remote_text = AddrText(*remote);
  {
    uint8_t d[kCIDLen], sc[kCIDLen];
    Rand(d, kCIDLen, nullptr);
    Rand(sc, kCIDLen, nullptr);
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, d, kCIDLen);
    ngtcp2_cid_init(&scid, sc, kCIDLen);
    mutex::Lock lock(s->mu);
    if (errs::Error e = s->Setup(&dcid, &scid, nullptr, NGTCP2_PROTO_VER_V1)) return errs::Unexpected(e);
  }
  auto conn = std::make_unique<Conn>(s, std::move(loops));
  ep->Post([ep, s] {
    if (errs::Error e = ep->loop->Watch(ep->fd, loop::kReadable, ep.get())) {
      {
        mutex::Lock lock(s->mu);
        s->Fail(e);
      }
      s->Notify();
      return;
    }
    ep->watching = true;
    ep->self = ep;
    ep->client = s;
    bool ended;
    {
      mutex::Lock lock(s->mu);
      s->Flush();
      s->Arm();
      ended = s->done;
    }
    s->Notify();
    if (ended) s->Release();
  });
  // Wait for the handshake, then open the stream on the loop.
  Session& ss = *s;
  context::Registration reg = ctx.OnDone([&ss] {
    mutex::Lock lock(ss.mu);
    ss.cv.notify_all();
  });
  {
    mutex::Lock lock(ss.mu);
    lock.Wait(ss.cv, [&]() NO_THREAD_SAFETY_ANALYSIS { return ss.handshake_done || ss.done || ctx.Done(); });
    if (ss.done) return errs::Unexpected(ss.err);
    if (!ss.handshake_done) {
      errs::Error e = ctx.Err();
      lock.Unlock();
      (void)conn->CloseWithError(0, "");
      return errs::Unexpected(e);
    }
  }
  std::weak_ptr<Session> w = s;
  ep->Post([w] {
    auto sp = w.lock();
    if (!sp) return;
    {
      mutex::Lock lock(sp->mu);
      if (sp->done || sp->stream_id >= 0) return;
      int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(sp->conn, &id, nullptr);
      if (rv == 0) {
        sp->stream_id = id;
        sp->Wake();
      } else {
        sp->Fail(kError.Newf("open stream: {}", ngtcp2_strerror(rv)));
      }
    }
    sp->Notify();
  });
  {
    mutex::Lock lock(ss.mu);
    lock.Wait(ss.cv, [&]() NO_THREAD_SAFETY_ANALYSIS { return ss.stream_id >= 0 || ss.done || ctx.Done(); });
    if (ss.stream_id >= 0) return conn;
    errs::Error e = ss.done ? ss.err : ctx.Err();
    lock.Unlock();
    (void)conn->CloseWithError(0, "");
    return errs::Unexpected(e);
  }
}

}  // namespace quicnet
