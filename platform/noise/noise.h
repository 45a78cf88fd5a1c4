// The Noise Protocol Framework's IK handshake with Curve25519, ChaCha20-Poly1305 or AES-256-GCM,
// and BLAKE2b, on OpenSSL primitives.
//
//   <- s
//   ...
//   -> e, es, s, ss
//   <- e, ee, se
//
// A HandshakeState runs one handshake, as initiator (which knows the responder's static public
// key in advance) or as responder. When it is complete, Split gives the two transport
// CipherStates, already oriented: `send` encrypts what this side writes, `recv` decrypts what it
// reads. Framing on a connection is the caller's business.
//
// Size limit: every plaintext (handshake payload or transport message) is at most kMaxPlaintext
// bytes, so a transport message is at most kMaxPlaintext + kTagLen bytes. This is what the
// system's stream format needs (it cuts writes into 65535-byte pieces); a strict Noise peer
// caps whole messages at 65535 bytes, which is within this limit.
//
// Neither class is safe for concurrent use; a CipherState may be moved to the thread that owns
// its direction of the connection.
#pragma once
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/errs/errs.h"

namespace noise {

// Errors of this package; authentication failures, malformed messages and misuse.
extern const errs::Class kError;

inline constexpr size_t kDHLen = 32;
inline constexpr size_t kHashLen = 64;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kMaxPlaintext = 65535;

enum class Cipher { kChaChaPoly, kAESGCM };
enum class Pattern { kIK };

// DH 25519 and hash BLAKE2b are the only ones the system uses; the cipher varies.
struct CipherSuite {
  Cipher cipher = Cipher::kChaChaPoly;
  // "25519_ChaChaPoly_BLAKE2b" or "25519_AESGCM_BLAKE2b".
  std::string Name() const;
};

// "Noise_IK_25519_ChaChaPoly_BLAKE2b" and the like.
std::string ProtocolName(Pattern pattern, const CipherSuite& suite);

struct KeyPair {
  std::array<uint8_t, kDHLen> private_key{};
  std::array<uint8_t, kDHLen> public_key{};

  // A fresh key pair from the system's random source.
  static errs::Result<KeyPair> Generate();
  // The key pair of a given private key (clamped by X25519 when used, as usual).
  static errs::Result<KeyPair> FromPrivate(std::span<const uint8_t, kDHLen> private_key);
};

// Called by the responder with message 1 once it has been read and its payload decrypted; an
// error it returns fails that ReadMessage and ends the handshake.
using FirstMessageValidator = std::function<errs::Error(std::span<const uint8_t> message)>;

struct Config {
  CipherSuite suite;
  Pattern pattern = Pattern::kIK;
  bool initiator = false;
  std::vector<uint8_t> prologue;
  KeyPair static_keypair;
  // Initiator only: the responder's static public key (kDHLen bytes).
  std::vector<uint8_t> peer_static;
  // A fixed ephemeral key pair, for reproducible tests; empty means a fresh random one.
  std::optional<KeyPair> ephemeral;
  // Responder only, optional.
  FirstMessageValidator first_message_validator;
};

// One direction of encryption with a key and a message counter (the nonce). Without a key it
// passes data through unchanged, as the Noise rules say for the start of a handshake.
class CipherState {
 public:
  CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  ~CipherState();

  // Sets the 32-byte key and resets the nonce to 0.
  void InitializeKey(Cipher cipher, std::span<const uint8_t, 32> key);
  bool HasKey() const { return has_key_; }
  uint64_t Nonce() const { return nonce_; }
  void SetNonce(uint64_t nonce) { nonce_ = nonce; }

  // Appends the ciphertext and tag of `plaintext` (at most kMaxPlaintext bytes) to *out and
  // advances the nonce. Fails when the nonce is used up (2^64 - 1 is reserved). The input must
  // not lie inside *out, which may reallocate.
  errs::Error Encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                      std::vector<uint8_t>* out);
  // Appends the plaintext of `ciphertext` to *out and advances the nonce. On failure *out and the
  // nonce are unchanged. The input must not lie inside *out.
  errs::Error Decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                      std::vector<uint8_t>* out);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
  errs::Error Prepare(Ctx& ctx, bool encrypt);
  void Nonce12(uint8_t out[12]) const;

  Cipher cipher_ = Cipher::kChaChaPoly;
  bool has_key_ = false;
  uint64_t nonce_ = 0;
  std::array<uint8_t, 32> key_{};
  // Keyed lazily, once per direction of use.
  Ctx enc_;
  Ctx dec_;
};

// The two transport cipher states of a finished handshake.
struct Transport {
  CipherState send;
  CipherState recv;
};

class HandshakeState {
 public:
  struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

  // Checks the configuration (key lengths, roles) and mixes in the prologue and pre-message.
  static errs::Result<HandshakeState> New(Config config);

  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;
  ~HandshakeState();

  // True when it is this side's turn to write.
  bool WantsWrite() const;
  bool Complete() const { return step_ == 2; }

  // Appends the next handshake message carrying `payload` to *out.
  errs::Error WriteMessage(std::span<const uint8_t> payload, std::vector<uint8_t>* out);
  // Reads the next handshake message and appends its payload to *payload. Any failure ends the
  // handshake: later calls fail too.
  errs::Error ReadMessage(std::span<const uint8_t> message, std::vector<uint8_t>* payload);

  // After completion: the transport cipher states. Callable once.
  errs::Result<Transport> Split();

  // The peer's static public key: known from the start to the initiator, after message 1 to the
  // responder; empty before that.
  std::span<const uint8_t> PeerStatic() const;
  // The handshake hash (channel binding), final once the handshake is complete.
  std::span<const uint8_t, kHashLen> HandshakeHash() const { return h_; }

 private:
  HandshakeState() = default;
  void MixHash(std::span<const uint8_t> data);
  errs::Error MixKeyDH(EVP_PKEY* local, std::span<const uint8_t, kDHLen> remote);
  errs::Error EncryptAndHash(std::span<const uint8_t> plaintext, std::vector<uint8_t>* out);
  errs::Error DecryptAndHash(std::span<const uint8_t> ciphertext, std::vector<uint8_t>* out);
  errs::Error Fail(errs::Error err);

  Config config_;
  std::array<uint8_t, kHashLen> ck_{};
  std::array<uint8_t, kHashLen> h_{};
  CipherState cs_;
  KeyPair e_;
  // The local private keys in OpenSSL's form, made once: making one computes its public key.
  Pkey s_key_;
  Pkey e_key_;
  std::array<uint8_t, kDHLen> re_{};
  std::array<uint8_t, kDHLen> rs_{};
  bool has_rs_ = false;
  int step_ = 0;  // messages done: 0, 1 or 2
  bool failed_ = false;
  bool split_ = false;
};

}  // namespace noise
