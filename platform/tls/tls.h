// TLS 1.2/1.3 on OpenSSL for connections whose peers the program verifies itself.
//
// Config wraps one SSL_CTX: certificate, protocol versions, client-certificate policy and the
// peer hook. The TLS library's own certificate verification never runs; the hook receives the
// peer's chain as DER, leaf first, exactly as sent, and its error refuses the handshake. Session
// tickets and the session cache are off, so every handshake runs the hook.
//
// Engine is TLS without I/O: ciphertext goes in with Feed and comes out with TakeOutput, so an
// event loop can run a handshake on a non-blocking socket. The peer hook still runs inside the
// handshake. Not thread-safe: it has one owner at a time (a loop, or a Conn under its lock).
//
// Conn runs TLS over any net::ByteStream (a socket, a header-replaying wrapper...) through
// memory BIOs, so the socket I/O happens outside every OpenSSL lock:
//   - one Read and one Write may run at once on two threads; Close may run on any thread and
//     wakes both (it closes the underlying stream);
//   - the handshake runs once, on Handshake or on the first Read or Write; a context given to
//     Handshake ends a blocked handshake by closing the connection;
//   - interrupts pass on to the wrapped stream. An interrupted Read returns
//     net::ErrInterrupted() and leaves the TLS state as it was (a record read in part goes on
//     with the next Read); it never hides plaintext OpenSSL already holds. A Read that runs the
//     handshake returns the interrupt too, and the next call goes on with the handshake. A
//     handshake run by Handshake or Write is not ended by one: it retries, and the interrupt
//     then goes to the next Read that waits.
// Lock order: handshake_mu_ -> read_mu_/write_mu_ -> out_mu_ -> ssl_mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/net/stream.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace tls {

extern const errs::Class kError;  // "tls"

inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

using DER = std::vector<uint8_t>;

// The certificate chain a side sends (leaf first, DER) and the leaf's private key.
struct Certificate {
  std::vector<DER> chain;
  std::shared_ptr<EVP_PKEY> key;
};

// Receives the peer's chain as sent; an error refuses the peer.
using VerifyPeerCertificate = std::function<errs::Error(std::span<const DER> raw_chain)>;

enum class ClientAuth {
  kNone,        // no certificate asked for
  kRequireAny,  // a certificate is required; only the hook judges it
};

struct Settings {
  std::optional<Certificate> certificate;
  uint16_t min_version = kVersionTLS12;
  uint16_t max_version = 0;  // 0: the highest the library has
  ClientAuth client_auth = ClientAuth::kNone;  // servers only
  VerifyPeerCertificate verify_peer;           // required for clients; for servers with client auth
  std::vector<std::string> alpn;               // application protocols, in preference order
  std::string server_name;                     // SNI a client sends; may be empty
};

// One TLS configuration; immutable and shared by every connection made with it.
class Config {
 public:
  static errs::Result<std::shared_ptr<Config>> NewServer(Settings settings);
  static errs::Result<std::shared_ptr<Config>> NewClient(Settings settings);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  bool is_server() const { return server_; }
  const Settings& settings() const { return settings_; }
  SSL_CTX* ssl_ctx() const { return ctx_; }
  const std::vector<uint8_t>& alpn_wire() const { return alpn_wire_; }

 private:
  Config(Settings settings, bool server) : settings_(std::move(settings)), server_(server) {}
  static errs::Result<std::shared_ptr<Config>> Build(Settings settings, bool server);

  Settings settings_;
  bool server_;
  std::vector<uint8_t> alpn_wire_;  // settings_.alpn in wire form; the ALPN callback points into it
  SSL_CTX* ctx_ = nullptr;
};

struct ConnectionState {
  bool handshake_complete = false;
  uint16_t version = 0;
  std::string cipher_suite;
  std::string negotiated_protocol;
  std::vector<DER> peer_certificates;  // leaf first, as sent
};

class Engine {
 public:
  // A server or client endpoint by the configuration's kind.
  explicit Engine(std::shared_ptr<const Config> config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // False when OpenSSL could not make the connection (out of memory); Handshake then fails.
  bool ok() const { return ssl_ != nullptr; }
  const std::shared_ptr<const Config>& config() const { return config_; }

  // Advances the handshake with the input fed so far: true once complete, false while it needs
  // more input (also after FeedEof: the driver decides what an ended input means). A refused peer gives the hook's error unchanged. Our flight, or the alert that
  // refuses the peer, waits in the output either way.
  errs::Result<bool> Handshake();
  bool Complete() const { return complete_; }

  void Feed(std::span<const uint8_t> ciphertext);
  // Input fed and not yet turned into plaintext (ciphertext, or plaintext of a record read in
  // part): another Read may give more.
  bool HasBufferedInput() const;
  // The peer's end of input; OpenSSL sees it once what was fed is used up.
  void FeedEof();
  bool InputEof() const { return input_eof_; }

  // Plaintext the input fed so far holds: 0 when it needs more input, errs::Eof() once the peer
  // closed (close_notify, or the end of input after FeedEof).
  errs::Result<size_t> Read(std::span<uint8_t> buf);
  // Encrypts all of data into the output.
  errs::Error Write(std::span<const uint8_t> data);
  // Queues close_notify.
  void Shutdown();

  size_t PendingOutput() const;
  // Appends the ciphertext waiting to be sent to out.
  void TakeOutput(std::vector<uint8_t>& out);

  // Gives back the memory of the input and output buffers once they are drained, when they
  // held the handshake or more than a few kilobytes at once: an idle connection then keeps
  // only OpenSSL's own state. The driver calls it when the connection goes idle.
  void Trim();

  // Set when the peer hook refused the peer.
  const errs::Error& VerifyError() const { return verify_err_; }
  ConnectionState State() const;
  // The peer's chain, leaf first; empty before the handshake completed.
  const std::vector<DER>& PeerCertificates() const { return peer_chain_; }

  // Used by the verification callback.
  struct Internal;

 private:
  errs::Error Failure(int ssl_error, std::string_view op);

  const std::shared_ptr<const Config> config_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
  errs::Error verify_err_;
  std::vector<DER> peer_chain_;
  bool input_eof_ = false;
  bool complete_ = false;
  // The input or output buffer grew past what Trim lets it keep.
  bool rbio_big_ = false;
  bool wbio_big_ = false;
};

class Conn final : public net::Conn {
 public:
  // The connection owns `stream` and closes it on Close.
  static std::unique_ptr<Conn> Server(std::unique_ptr<net::ByteStream> stream, std::shared_ptr<const Config> config);
  static std::unique_ptr<Conn> Client(std::unique_ptr<net::ByteStream> stream, std::shared_ptr<const Config> config);
  // Goes on over `stream` with an engine whose handshake completed elsewhere (on an event loop).
  static std::unique_ptr<Conn> Established(std::unique_ptr<net::ByteStream> stream, std::unique_ptr<Engine> engine);
  ~Conn() override;

  // Runs the handshake once; later calls return its result. A refused peer gives the hook's
  // error unchanged.
  errs::Error Handshake(const context::Context& ctx);

  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  errs::Result<size_t> Write(std::span<const uint8_t> data) override;
  // As Read and Write, ending when ctx ends: the connection is then closed (a TLS stream cannot
  // go on after an interrupted record) and ctx's error returned.
  errs::Result<size_t> Read(const context::Context& ctx, std::span<uint8_t> buf);
  errs::Result<size_t> Write(const context::Context& ctx, std::span<const uint8_t> data);
  // Sends close_notify when it can and closes the stream; later calls return the first result.
  errs::Error Close() override;
  bool EnableInterrupt() override;
  void Interrupt() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  ConnectionState State() const;
  // The peer's chain, leaf first; empty before the handshake.
  std::vector<DER> PeerCertificates() const;

 private:
  Conn(std::unique_ptr<net::ByteStream> stream, std::unique_ptr<Engine> engine);

  // Handshake, for Read when `interruptible`: an interrupted fill then ends the call with
  // net::ErrInterrupted() and the next call goes on with the handshake.
  errs::Error RunHandshake(const context::Context& ctx, bool interruptible);
  // Sends what OpenSSL has queued for the peer.
  errs::Error Flush();
  // Reads more bytes from the stream into OpenSSL; EOF marks the input ended.
  errs::Error Fill();
  // An engine failure as the caller sees it: a closed connection wins over OpenSSL's reason.
  errs::Error Failed(errs::Error err);

  const std::unique_ptr<net::ByteStream> stream_;

  std::mutex handshake_mu_;   // serialises the handshake
  bool handshake_done_ = false;  // guarded by handshake_mu_
  errs::Error handshake_err_;    // guarded by handshake_mu_
  std::atomic<bool> handshake_complete_{false};

  std::mutex read_mu_;   // one reader at a time
  std::mutex write_mu_;  // one writer at a time
  std::mutex out_mu_;    // orders what goes onto the stream; guards flush_buf_
  std::vector<uint8_t> flush_buf_;  // ciphertext on its way out, reused between writes
  static constexpr size_t kKeptFlushBuffer = 64 * 1024;

  mutable std::mutex ssl_mu_;  // guards engine_
  const std::unique_ptr<Engine> engine_;

  std::mutex close_mu_;  // guards the two fields below
  bool closed_ = false;
  errs::Error close_err_;
  std::atomic<bool> closing_{false};
};

}  // namespace tls
