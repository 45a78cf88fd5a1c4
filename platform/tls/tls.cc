/*
 * Runs TLS over a byte stream by giving OpenSSL two memory BIOs instead of a socket. Config turns
 * settings into an SSL_CTX whose callbacks hold a raw pointer back to the Config; Engine holds one
 * SSL and moves ciphertext through the BIOs; Conn drives an Engine from blocking stream calls.
 * Received bytes go from Fill through Feed to Read as plaintext, and written plaintext goes
 * through Engine::Write and TakeOutput to Flush, which sends it. Conn touches its engine under
 * ssl_mu_ but waits on the stream without it, so a blocked read does not stop a writer. The
 * handshake must complete before application data moves either way.
 */
#include "platform/tls/tls.h"

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tls {

const errs::Class kError("tls");

namespace {

// Plaintext handed to OpenSSL per SSL_write, so one large write never buffers all of its
// ciphertext at once.
constexpr size_t kWriteChunk = 64 * 1024;
// What a memory buffer may keep between calls; a unary call's records fit.
constexpr size_t kKeepBuffer = 4096;
constexpr size_t kReadChunk = 16 * 1024 + 512;  // one full record with its overhead

// Empties the calling thread's OpenSSL error queue, oldest entry first, and joins the reasons with
// "; ". The fallback is used only when the queue was empty. Since the queue is gone afterwards,
// SSL_get_error, which also looks at it, has to run before this.
std::string ErrText(std::string_view fallback) {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    out += reason != nullptr ? reason : "unknown error";
  }
  return out.empty() ? std::string(fallback) : out;
}

// The slot in which each SSL stores its Engine pointer, so the verify callback can find the
// Engine. The static is initialised once, even with several threads, so every connection uses the
// same index.
int ConnIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

errs::Result<std::unique_ptr<X509, X509Free>> ParseDER(const DER& der) {
  // d2i_X509 advances the pointer it is given, so it gets a copy and not the vector's own.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return errs::Unexpected(kError.New("certificate does not parse: " + ErrText("malformed")));
  return std::unique_ptr<X509, X509Free>(x);
}

// With a null buffer pointer i2d_X509 allocates the output itself, which is why it is copied and
// then released with OPENSSL_free. A certificate that cannot be encoded gives an empty DER.
DER ToDER(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return DER();
  DER out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// Builds the ALPN wire list: each name preceded by its length in one byte. {"h2", "http/1.1"}
// becomes 2,'h','2',8,'h',... for 3 + 9 = 12 bytes. Names that are empty or longer than 255 bytes
// have no valid encoding and are left out.
std::vector<uint8_t> ALPNWire(const std::vector<std::string>& protos) {
  std::vector<uint8_t> out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Server-side choice of protocol. Our list is passed first, so our order decides: with h2,
// http/1.1 here and http/1.1, h2 from the client, h2 is chosen.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* cfg = static_cast<const Config*>(arg);
  const std::vector<uint8_t>& wire = cfg->alpn_wire();
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, wire.data(), static_cast<unsigned>(wire.size()), in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    // `selected` points into the configuration's list, which outlives the connection.
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  // Without a common protocol the handshake goes on and no protocol is negotiated; the server does
  // not refuse the client for it.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

struct Engine::Internal {
  // Replaces OpenSSL's chain verification: hands the chain as sent to the hook. Runs inside
  // SSL_do_handshake, on the engine owner's thread.
  static int Verify(X509_STORE_CTX* store, void* arg) {
    const auto* cfg = static_cast<const Config*>(arg);
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Engine* conn = ssl != nullptr ? static_cast<Engine*>(SSL_get_ex_data(ssl, ConnIndex())) : nullptr;
    // Returning 0 refuses the peer, so a chain that cannot be tied to an Engine is never accepted.
    if (conn == nullptr) return 0;
    std::vector<DER> chain;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf != nullptr) chain.push_back(ToDER(leaf));
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; sent != nullptr && i < sk_X509_num(sent); i++) {
      X509* c = sk_X509_value(sent, i);
      // The sent stack normally starts with the leaf, which was already added above. Skipping it
      // there keeps a sent chain of leaf and one intermediate at two entries instead of three.
      if (i == 0 && leaf != nullptr && X509_cmp(c, leaf) == 0) continue;
      chain.push_back(ToDER(c));
    }
    errs::Error err;
    if (cfg->settings().verify_peer) {
      err = cfg->settings().verify_peer(chain);
    } else {
      // A configuration without a hook refuses the peer when verification runs; it does not fall
      // back to accepting it.
      err = kError.New("no peer verification configured");
    }
    if (err) {
      // Kept on the Engine because OpenSSL can only carry an error code out of the callback.
      // Failure later returns this error in place of OpenSSL's generic one.
      conn->verify_err_ = err;
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    conn->peer_chain_ = std::move(chain);
    // OpenSSL keeps the sent chain, parsed (kilobytes a certificate), in the session for the
    // connection's life, though nothing reads it after this hook but the leaf, whose key checks
    // CertificateVerify; we keep the DER. The stack is the one the session keeps.
    if (sent != nullptr && leaf != nullptr && sk_X509_num(sent) > 1 && sk_X509_value(sent, 0) == leaf) {
      while (sk_X509_num(sent) > 1) X509_free(sk_X509_pop(sent));
    }
    return 1;
  }
};

// ---- Config ---------------------------------------------------------------------------------

errs::Result<std::shared_ptr<Config>> Config::NewServer(Settings settings) { return Build(std::move(settings), true); }
errs::Result<std::shared_ptr<Config>> Config::NewClient(Settings settings) { return Build(std::move(settings), false); }

// Drops only this object's reference; each SSL made from the context holds its own.
Config::~Config() { SSL_CTX_free(ctx_); }

// Shared by both factories. The Config owns the context from the moment it is made, so every early
// error return frees it through the destructor. The callbacks registered below keep a raw pointer
// to this Config, so it must outlive the connections' use of them; each Engine holds a shared_ptr
// for that.
errs::Result<std::shared_ptr<Config>> Config::Build(Settings settings, bool server) {
  std::shared_ptr<Config> cfg(new Config(std::move(settings), server));
  const Settings& s = cfg->settings_;
  // Errors left on this thread by earlier OpenSSL calls would otherwise show up in the messages
  // built by ErrText.
  ERR_clear_error();
  cfg->ctx_ = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (cfg->ctx_ == nullptr) return errs::Unexpected(kError.New(ErrText("cannot make a TLS context")));
  SSL_CTX* ctx = cfg->ctx_;
  if (SSL_CTX_set_min_proto_version(ctx, s.min_version) != 1 ||
      (s.max_version != 0 && SSL_CTX_set_max_proto_version(ctx, s.max_version) != 1)) {
    return errs::Unexpected(kError.New("unsupported protocol version"));
  }
  // Every handshake is a full one that runs the peer hook: no tickets, no session cache.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // In TLS 1.3 the no-ticket option alone still lets a server send stateful tickets; a count of
  // zero stops those too.
  SSL_CTX_set_num_tickets(ctx, 0);
  // Lets OpenSSL free its record buffers while they are empty, which lowers the memory held by
  // idle connections.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  if (s.certificate) {
    if (s.certificate->chain.empty() || !s.certificate->key) {
      return errs::Unexpected(kError.New("certificate without chain or key"));
    }
    auto leaf = ParseDER(s.certificate->chain.front());
    if (!leaf) return errs::Unexpected(leaf.error());
    STACK_OF(X509)* rest = sk_X509_new_null();
    for (size_t i = 1; i < s.certificate->chain.size(); i++) {
      auto c = ParseDER(s.certificate->chain[i]);
      if (!c) {
        // Frees the stack together with the certificates parsed before the bad one.
        sk_X509_pop_free(rest, X509_free);
        return errs::Unexpected(c.error());
      }
      // The stack takes over ownership here, so the unique_ptr must let go or the certificate
      // would be freed twice.
      sk_X509_push(rest, c->release());
    }
    // The context takes its own references to the leaf, the key and the chain, so the local stack
    // is freed on success and failure alike. The final 1 allows replacing a certificate already
    // set.
    int ok = SSL_CTX_use_cert_and_key(ctx, leaf->get(), s.certificate->key.get(), rest, 1);
    sk_X509_pop_free(rest, X509_free);
    if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return errs::Unexpected(kError.New("certificate and key unusable: " + ErrText("rejected")));
    }
  }

  // The mode decides whether the hook's verdict counts. A client with SSL_VERIFY_NONE would go on
  // after a failed verification, so clients always use SSL_VERIFY_PEER. A server that requires a
  // certificate also needs the fail-if-none flag, since a client that sends none would otherwise
  // get through without the hook running. A server with kNone does not ask for a certificate.
  int mode = SSL_VERIFY_NONE;
  if (!server) {
    mode = SSL_VERIFY_PEER;
  } else if (s.client_auth == ClientAuth::kRequireAny) {
    mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &Engine::Internal::Verify, cfg.get());

  cfg->alpn_wire_ = ALPNWire(s.alpn);
  if (!s.alpn.empty()) {
    if (server) {
      SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, cfg.get());
    } else {
      const std::vector<uint8_t>& wire = cfg->alpn_wire_;
      // Unlike most OpenSSL setters, this one returns 0 on success.
      if (SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned>(wire.size())) != 0) {
        return errs::Unexpected(kError.New("invalid application protocols"));
      }
    }
  }
  return cfg;
}

// ---- Engine ---------------------------------------------------------------------------------

Engine::Engine(std::shared_ptr<const Config> config) : config_(std::move(config)) {
  ssl_ = SSL_new(config_->ssl_ctx());
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || rbio_ == nullptr || wbio_ == nullptr) {
    // SSL_set_bio has not run yet, so the BIOs still have to be freed one by one; these free
    // functions accept null. Clearing ssl_ is what makes ok() false.
    BIO_free(rbio_);
    BIO_free(wbio_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  // From here the SSL owns both BIOs, and SSL_free releases them. An empty memory BIO reports
  // "retry" by default, which reaches the callers as SSL_ERROR_WANT_READ, meaning more input is
  // needed.
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_ex_data(ssl_, ConnIndex(), this);
  if (config_->is_server()) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    if (!config_->settings().server_name.empty()) SSL_set_tlsext_host_name(ssl_, config_->settings().server_name.c_str());
  }
}

// Runs before the config_ member is released, so the Config that the callbacks point to is still
// alive while the SSL is torn down.
Engine::~Engine() { SSL_free(ssl_); }

// Picks the error to report, most specific first: the hook's refusal, then OpenSSL's queued
// reasons, then an ended input, then the bare error code. The queue is drained even when the
// hook's error wins, so nothing stale stays on the thread. An ended input is a plain Eof for a
// read but an error for other operations.
errs::Error Engine::Failure(int ssl_error, std::string_view op) {
  std::string text = ErrText("");
  if (verify_err_) return verify_err_;
  if (ssl_error == SSL_ERROR_SSL && !text.empty()) return kError.New(text);
  if (input_eof_) return op == "read" ? errs::Eof() : kError.New("unexpected EOF during " + std::string(op));
  return kError.Newf("{} failed ({})", op, text.empty() ? std::to_string(ssl_error) : text);
}

errs::Result<bool> Engine::Handshake() {
  if (ssl_ == nullptr) return errs::Unexpected(kError.New("cannot make a TLS connection: " + ErrText("out of memory")));
  if (complete_) return true;
  // SSL_get_error consults the thread's error queue, so a leftover entry from another connection
  // could turn a mere wait for input into a failure.
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    complete_ = true;
    // The buffers are sized for the handshake's flights.
    rbio_big_ = wbio_big_ = true;
    return true;
  }
  int e = SSL_get_error(ssl_, rc);
  // The normal pause: whatever this step produced is in the output BIO and has to be sent before
  // the peer can answer.
  if (e == SSL_ERROR_WANT_READ) return false;
  return errs::Unexpected(Failure(e, "handshake"));
}

void Engine::Feed(std::span<const uint8_t> ciphertext) {
  if (ciphertext.empty()) return;
  BIO_write(rbio_, ciphertext.data(), static_cast<int>(ciphertext.size()));
  if (ciphertext.size() > kKeepBuffer) rbio_big_ = true;
}

// Checks both places where input can wait: ciphertext still in the BIO, and decrypted bytes of a
// record that a small Read took only in part.
bool Engine::HasBufferedInput() const {
  return ssl_ != nullptr && (BIO_ctrl_pending(rbio_) > 0 || SSL_pending(ssl_) > 0);
}

void Engine::FeedEof() {
  if (input_eof_) return;
  // Let OpenSSL see the end of input.
  BIO_set_mem_eof_return(rbio_, 0);
  input_eof_ = true;
}

errs::Result<size_t> Engine::Read(std::span<uint8_t> buf) {
  // Returned before OpenSSL is asked, so here 0 does not mean that more input is needed.
  if (buf.empty()) return 0;
  ERR_clear_error();
  size_t n = 0;
  int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
  if (rc == 1) return n;
  int e = SSL_get_error(ssl_, rc);
  if (e == SSL_ERROR_ZERO_RETURN) return errs::Unexpected(errs::Eof());
  if (e == SSL_ERROR_WANT_READ) return 0;
  return errs::Unexpected(Failure(e, "read"));
}

// The output BIO grows as needed, so a write does not wait for the peer. 150,000 bytes go in as
// 65,536, 65,536 and 18,928.
errs::Error Engine::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    size_t chunk = std::min(kWriteChunk, data.size() - done);
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_write_ex(ssl_, data.data() + done, chunk, &n);
    if (rc != 1) return Failure(SSL_get_error(ssl_, rc), "write");
    done += n;
  }
  return {};
}

void Engine::Shutdown() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
}

size_t Engine::PendingOutput() const { return wbio_ != nullptr ? BIO_ctrl_pending(wbio_) : 0; }

// Appends after what out already holds: with 10 bytes there and 300 pending, it grows to 310 and
// the read starts at offset 10. The last resize cuts it back to the bytes really read.
void Engine::TakeOutput(std::vector<uint8_t>& out) {
  size_t pending = PendingOutput();
  if (pending == 0) return;
  if (pending > kKeepBuffer) wbio_big_ = true;
  size_t at = out.size();
  out.resize(at + pending);
  int n = BIO_read(wbio_, out.data() + at, static_cast<int>(pending));
  out.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
}

namespace {
// Replaces a drained memory BIO's buffer by an empty one; the old one is freed.
bool ReleaseBuffer(BIO* bio) {
  // Swapping a buffer that still holds bytes would lose part of the TLS stream.
  if (BIO_ctrl_pending(bio) != 0) return false;
  BUF_MEM* fresh = BUF_MEM_new();
  if (fresh == nullptr) return false;
  // BIO_CLOSE hands the new buffer to the BIO, which frees it along with itself.
  BIO_set_mem_buf(bio, fresh, BIO_CLOSE);
  return true;
}
}  // namespace

// A flag is cleared only when its buffer was really replaced, so a buffer that still held data is
// tried again on the next call.
void Engine::Trim() {
  if (ssl_ == nullptr) return;
  if (rbio_big_ && ReleaseBuffer(rbio_)) rbio_big_ = false;
  if (wbio_big_ && ReleaseBuffer(wbio_)) wbio_big_ = false;
}

ConnectionState Engine::State() const {
  ConnectionState st;
  st.handshake_complete = complete_;
  if (!complete_) return st;
  st.version = static_cast<uint16_t>(SSL_version(ssl_));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) st.cipher_suite = SSL_CIPHER_get_name(c);
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &len);
  // The name is not null-terminated, so its length must be used; a null pointer means no protocol
  // was negotiated.
  if (proto != nullptr) st.negotiated_protocol.assign(reinterpret_cast<const char*>(proto), len);
  st.peer_certificates = peer_chain_;
  return st;
}

// ---- Conn -----------------------------------------------------------------------------------

Conn::Conn(std::unique_ptr<net::ByteStream> stream, std::unique_ptr<Engine> engine)
    : stream_(std::move(stream)), engine_(std::move(engine)) {}

std::unique_ptr<Conn> Conn::Server(std::unique_ptr<net::ByteStream> stream, std::shared_ptr<const Config> config) {
  return std::unique_ptr<Conn>(new Conn(std::move(stream), std::make_unique<Engine>(std::move(config))));
}

std::unique_ptr<Conn> Conn::Client(std::unique_ptr<net::ByteStream> stream, std::shared_ptr<const Config> config) {
  return std::unique_ptr<Conn>(new Conn(std::move(stream), std::make_unique<Engine>(std::move(config))));
}

// Setting both flags makes the first Read or Write skip the handshake. They are written without
// the lock because no other thread can have the object yet. An engine that is not complete leaves
// them false, and the handshake then goes on over the stream. Input already fed to the engine is
// kept and read first.
std::unique_ptr<Conn> Conn::Established(std::unique_ptr<net::ByteStream> stream, std::unique_ptr<Engine> engine) {
  bool complete = engine->Complete();
  std::unique_ptr<Conn> c(new Conn(std::move(stream), std::move(engine)));
  if (complete) {
    c->handshake_done_ = true;
    c->handshake_complete_ = true;
  }
  return c;
}

Conn::~Conn() { (void)Close(); }

// out_mu_ is held from taking the ciphertext until it is written. If it were released between the
// two, a reader's alert and a writer's records could swap places, and the peer would fail to
// decrypt records out of sequence. ssl_mu_ covers only the taking, so decryption can go on while
// the stream write blocks.
errs::Error Conn::Flush() {
  std::lock_guard out(out_mu_);
  std::vector<uint8_t>& data = flush_buf_;
  data.clear();
  // clear() keeps the capacity, so a buffer that grew past the limit is swapped for an empty one
  // to give its memory back.
  if (data.capacity() > kKeptFlushBuffer) std::vector<uint8_t>().swap(data);
  {
    std::lock_guard lock(ssl_mu_);
    engine_->TakeOutput(data);
  }
  if (data.empty()) return errs::Error();
  auto n = stream_->Write(data);
  return n ? errs::Error() : n.error();
}

// Called by whoever holds handshake_mu_ or, once the handshake is over, read_mu_, so one thread at
// a time reads the stream. The first end of input is passed to the engine and reported as success,
// which lets the caller run OpenSSL once more on what is left. A call after that returns Eof,
// which ends the caller's loop.
errs::Error Conn::Fill() {
  {
    std::lock_guard lock(ssl_mu_);
    if (engine_->InputEof()) return errs::Eof();
  }
  uint8_t buf[kReadChunk];
  auto n = stream_->Read(buf);
  std::lock_guard lock(ssl_mu_);
  if (!n) {
    if (!errs::Is(n.error(), errs::Eof())) return n.error();
    engine_->FeedEof();
    return errs::Error();
  }
  engine_->Feed(std::span<const uint8_t>(buf, *n));
  return errs::Error();
}

errs::Error Conn::Failed(errs::Error err) {
  std::lock_guard lock(ssl_mu_);
  // The hook's error comes first, so a refused peer is reported as such even if the connection was
  // closed meanwhile.
  if (engine_->VerifyError()) return engine_->VerifyError();
  if (closing_.load()) return kError.New("use of closed connection");
  return err;
}

errs::Error Conn::Handshake(const context::Context& ctx) { return RunHandshake(ctx, false); }

// Repeats three steps until done: advance the engine, send its output, read more input. The
// outcome is stored, so a failure is final and later calls get the same error. Only the
// interrupted return leaves handshake_done_ false, and the next call resumes from the engine's
// state.
errs::Error Conn::RunHandshake(const context::Context& ctx, bool interruptible) {
  // Every Read and Write asks; once it has succeeded the answer never changes.
  if (handshake_complete_.load(std::memory_order_acquire)) return errs::Error();
  std::lock_guard hs(handshake_mu_);
  if (handshake_done_) return handshake_err_;
  errs::Error err;
  bool owed = false;  // an interrupt this handshake took from the stream
  if (!engine_->ok()) {
    err = kError.New("cannot make a TLS connection: " + ErrText("out of memory"));
  } else if (ctx.Done()) {
    // A context that has already ended settles the handshake too: this error is stored below and
    // returned to later callers.
    err = ctx.Err();
  } else {
    auto reg = ctx.OnDone([this] {
      // Set before the stream is closed, so the thread this wakes already sees closing_ and
      // reports a closed connection, not the stream's own error.
      closing_ = true;
      (void)stream_->Close();
    });
    while (true) {
      errs::Result<bool> step;
      {
        std::lock_guard lock(ssl_mu_);
        step = engine_->Handshake();
      }
      // Our flight, or the alert that refuses the peer.
      errs::Error flushed = Flush();
      if (step && *step) {
        err = flushed;
        break;
      }
      if (step && !flushed) {
        errs::Error f = Fill();
        if (f && errs::Is(f, net::ErrInterrupted()) && !closing_.load()) {
          // OpenSSL waits for more input and keeps what it has: the handshake can go on.
          if (interruptible) {
            reg.Stop();
            return f;
          }
          owed = true;
          continue;
        }
        if (f) {
          err = closing_.load() ? kError.New("use of closed connection") : f;
          break;
        }
        continue;
      }
      // Reached when the step failed or its output could not be sent. The engine's error wins over
      // a failed flush, as it says why the handshake ended.
      err = step ? flushed : Failed(step.error());
      break;
    }
    reg.Stop();
    // The context's end shows up as a closed stream; its own error tells the caller the real
    // cause. A handshake that succeeded just before stays a success.
    if (err && ctx.Done()) err = ctx.Err();
  }
  handshake_done_ = true;
  handshake_err_ = err;
  // Stored after everything the handshake wrote; the acquire load at the top pairs with it, so
  // threads that skip the mutex still see the finished state.
  handshake_complete_ = !err;
  // The interrupt was meant for a reader: hand it on to the next read that waits.
  if (owed && !err) stream_->Interrupt();
  return err;
}

// Asks the engine first and waits on the stream only when it has nothing, because data already fed
// would otherwise sit there until the peer sent more. A result may be shorter than buf; 0 comes
// back only for an empty buf.
errs::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (errs::Error err = RunHandshake(context::Background(), true)) return errs::Unexpected(err);
  std::lock_guard reader(read_mu_);
  while (true) {
    errs::Result<size_t> r;
    bool pending;
    {
      std::lock_guard lock(ssl_mu_);
      r = engine_->Read(buf);
      pending = engine_->PendingOutput() > 0;
    }
    // Reading may queue output: alerts, key-update answers.
    if (pending) (void)Flush();
    if (r && *r > 0) return *r;
    if (!r) {
      // A clean end is returned as it is, without passing through Failed, so a Close at the same
      // moment does not turn it into an error.
      if (errs::Is(r.error(), errs::Eof())) return errs::Unexpected(r.error());
      return errs::Unexpected(Failed(r.error()));
    }
    // Only now, with no plaintext left in OpenSSL, does the read wait on the stream; an
    // interrupt there leaves a record read in part inside OpenSSL for the next Read.
    if (errs::Error err = Fill()) {
      if (closing_.load()) return errs::Unexpected(kError.New("use of closed connection"));
      return errs::Unexpected(err);
    }
  }
}

// Encrypts and sends one chunk at a time, releasing ssl_mu_ between chunks so a reader gets its
// turn. write_mu_ is held for the whole call, so two callers' data never mix. On an error the
// number of bytes already sent is not reported.
errs::Result<size_t> Conn::Write(std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  if (errs::Error err = Handshake(context::Background())) return errs::Unexpected(err);
  std::lock_guard writer(write_mu_);
  size_t done = 0;
  while (done < data.size()) {
    size_t chunk = std::min(kWriteChunk, data.size() - done);
    errs::Error werr;
    {
      std::lock_guard lock(ssl_mu_);
      if (closing_.load()) return errs::Unexpected(kError.New("use of closed connection"));
      werr = engine_->Write(data.subspan(done, chunk));
    }
    // Flushed before werr is looked at, so an alert queued by the failed write still goes out.
    if (errs::Error err = Flush()) return errs::Unexpected(closing_.load() ? kError.New("use of closed connection") : err);
    if (werr) return errs::Unexpected(Failed(werr));
    done += chunk;
  }
  return done;
}

namespace {

// Runs op; when ctx ends meanwhile, closes the connection to wake it and reports ctx's error.
template <class Op>
auto WithContext(Conn& conn, const context::Context& ctx, Op&& op) -> decltype(op()) {
  if (ctx.Done()) return errs::Unexpected(ctx.Err());
  auto reg = ctx.OnDone([&conn] { (void)conn.Close(); });
  auto result = op();
  reg.Stop();
  // Only a failure is replaced by the context's error; an operation that finished before the
  // context ended keeps its result.
  if (!result && ctx.Done()) return errs::Unexpected(ctx.Err());
  return result;
}

}  // namespace

errs::Result<size_t> Conn::Read(const context::Context& ctx, std::span<uint8_t> buf) {
  // Run here with the caller's context, because the plain Read below would run the handshake with
  // a background context that never ends.
  if (errs::Error err = Handshake(ctx)) return errs::Unexpected(err);
  return WithContext(*this, ctx, [&] { return Read(buf); });
}

errs::Result<size_t> Conn::Write(const context::Context& ctx, std::span<const uint8_t> data) {
  if (errs::Error err = Handshake(ctx)) return errs::Unexpected(err);
  return WithContext(*this, ctx, [&] { return Write(data); });
}

// closed_ makes it run once, and close_mu_ makes a second caller wait for the first one's result.
errs::Error Conn::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return close_err_;
  closed_ = true;
  // close_notify, unless a writer is busy on the stream.
  if (handshake_complete_.load() && !closing_.load()) {
    // A writer blocked on the stream holds out_mu_ and may be waiting for this very Close to wake
    // it. Waiting for the lock here could therefore hang, so close_notify is skipped instead.
    std::unique_lock out(out_mu_, std::try_to_lock);
    if (out.owns_lock()) {
      std::vector<uint8_t> data;
      {
        std::lock_guard ssl(ssl_mu_);
        engine_->Shutdown();
        engine_->TakeOutput(data);
      }
      if (!data.empty()) (void)stream_->Write(data);
    }
  }
  // Set before the stream closes, so a Read or Write woken by it reports a closed connection.
  closing_ = true;
  close_err_ = stream_->Close();
  return close_err_;
}

bool Conn::EnableInterrupt() { return stream_->EnableInterrupt(); }

void Conn::Interrupt() { stream_->Interrupt(); }

std::string Conn::LocalAddr() const {
  // The wrapped stream may be a plain ByteStream without addresses; the result is then an empty
  // string.
  auto* c = dynamic_cast<const net::Conn*>(stream_.get());
  return c != nullptr ? c->LocalAddr() : std::string();
}

std::string Conn::RemoteAddr() const {
  auto* c = dynamic_cast<const net::Conn*>(stream_.get());
  return c != nullptr ? c->RemoteAddr() : std::string();
}

ConnectionState Conn::State() const {
  if (!handshake_complete_.load()) return ConnectionState{};
  std::lock_guard lock(ssl_mu_);
  return engine_->State();
}

std::vector<DER> Conn::PeerCertificates() const {
  // The engine stores the chain during the handshake, before it completes; this check hides it
  // until then. The caller gets a copy made under the lock.
  if (!handshake_complete_.load()) return {};
  std::lock_guard lock(ssl_mu_);
  return engine_->PeerCertificates();
}

}  // namespace tls
