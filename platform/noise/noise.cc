/*
 * Implements the Noise IK handshake over X25519 and BLAKE2b, and the AEAD cipher states that carry
 * traffic after it. HandshakeState runs one message each way: what is sent feeds the handshake
 * hash, and each key agreement replaces the chaining key and rekeys the cipher that encrypts what
 * follows. Both sides must take these steps in the same order, or a tag check fails. After both
 * messages Split turns the chaining key into one CipherState per direction. A CipherState counts
 * its own nonces, so messages must be decrypted in the order they were encrypted.
 */
#include "platform/noise/noise.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace noise {

const errs::Class kError("noise");

namespace {

using Bytes = std::span<const uint8_t>;

// Algorithms are fetched once: OpenSSL's implicit fetch on every use costs more than the work.
const EVP_MD* Blake2b512() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  return md;
}

const EVP_CIPHER* CipherAlgorithm(Cipher cipher) {
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  static EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher == Cipher::kAESGCM ? aes : chacha;
}

// BLAKE2b-512 of the concatenation of `parts`.
errs::Error Hash(std::span<const Bytes> parts, uint8_t out[kHashLen]) {
  // A failed step clears ok, which skips the later ones. out is written by the final step, after
  // the parts have been read, which lets MixHash pass h_ as both input and output.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx != nullptr && Blake2b512() != nullptr &&
            EVP_DigestInit_ex(ctx.get(), Blake2b512(), nullptr) > 0;
  for (Bytes p : parts) {
    ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) > 0;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &len) > 0 && len == kHashLen;
  return ok ? errs::Error() : kError.New("BLAKE2b failed");
}

errs::Error Hash(std::initializer_list<Bytes> parts, uint8_t out[kHashLen]) {
  return Hash(std::span<const Bytes>(parts.begin(), parts.size()), out);
}

constexpr size_t kBlockLen = 128;  // BLAKE2b block, the HMAC pad length

// HMAC-BLAKE2b(key, concatenation of `parts`).
errs::Error Hmac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kHashLen]) {
  uint8_t k[kBlockLen] = {};
  // A key longer than a block is replaced by its hash; a shorter one is padded by the zeroes k
  // starts with. The 64-byte chaining keys fit in 128 bytes and take the second path.
  if (key.size() > kBlockLen) {
    if (auto err = Hash({key}, k)) return err;
  } else {
    std::copy(key.begin(), key.end(), k);
  }
  uint8_t ipad[kBlockLen], opad[kBlockLen];
  for (size_t i = 0; i < kBlockLen; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  uint8_t inner[kHashLen];
  std::vector<Bytes> all = {Bytes(ipad)};
  all.insert(all.end(), parts.begin(), parts.end());
  errs::Error err = Hash(std::span<const Bytes>(all), inner);
  if (!err) err = Hash({Bytes(opad), Bytes(inner)}, out);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  OPENSSL_cleanse(inner, sizeof inner);
  return err;
}

// The Noise HKDF with two outputs.
errs::Error Hkdf(Bytes chaining_key, Bytes ikm, uint8_t out1[kHashLen], uint8_t out2[kHashLen]) {
  uint8_t temp[kHashLen];
  const uint8_t one = 1, two = 2;
  // out1 is HMAC(temp, 0x01) and out2 is HMAC(temp, out1 then 0x02), so out1 has to be ready
  // first. Split passes an empty ikm.
  errs::Error err = Hmac(chaining_key, {ikm}, temp);
  if (!err) err = Hmac(temp, {Bytes(&one, 1)}, out1);
  if (!err) err = Hmac(temp, {Bytes(out1, kHashLen), Bytes(&two, 1)}, out2);
  OPENSSL_cleanse(temp, sizeof temp);
  return err;
}

using Pkey = HandshakeState::Pkey;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Pkey PrivatePkey(std::span<const uint8_t, kDHLen> priv) {
  return Pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, priv.data(), kDHLen));
}

// Also the check on PrivatePkey, which may give null: callers pass its result through here before
// using the key.
bool PublicOf(EVP_PKEY* key, std::array<uint8_t, kDHLen>& out) {
  size_t len = kDHLen;
  return key != nullptr && EVP_PKEY_get_raw_public_key(key, out.data(), &len) > 0 && len == kDHLen;
}

errs::Error Dh(EVP_PKEY* local, std::span<const uint8_t, kDHLen> remote, uint8_t out[kDHLen]) {
  Pkey pub(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, remote.data(), kDHLen));
  if (!pub) return kError.New("invalid X25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, local, nullptr));
  size_t len = kDHLen;
  // OpenSSL refuses an all-zero shared secret, which a low-order public key produces.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out, &len) <= 0 || len != kDHLen) {
    return kError.New("X25519 key agreement failed");
  }
  return {};
}

void InitializeKey(CipherState& cs, Cipher cipher, const uint8_t k[kHashLen]) {
  // Keys are truncated to 32 bytes for a 64-byte hash.
  cs.InitializeKey(cipher, std::span<const uint8_t, 32>(k, 32));
}

}  // namespace

std::string CipherSuite::Name() const {
  return cipher == Cipher::kAESGCM ? "25519_AESGCM_BLAKE2b" : "25519_ChaChaPoly_BLAKE2b";
}

std::string ProtocolName(Pattern, const CipherSuite& suite) { return "Noise_IK_" + suite.Name(); }

errs::Result<KeyPair> KeyPair::FromPrivate(std::span<const uint8_t, kDHLen> private_key) {
  KeyPair kp;
  std::copy(private_key.begin(), private_key.end(), kp.private_key.begin());
  if (!PublicOf(PrivatePkey(private_key).get(), kp.public_key)) {
    return errs::Unexpected(kError.New("cannot derive X25519 public key"));
  }
  return kp;
}

errs::Result<KeyPair> KeyPair::Generate() {
  std::array<uint8_t, kDHLen> priv;
  if (RAND_bytes(priv.data(), int(priv.size())) <= 0) {
    return errs::Unexpected(kError.New("random source failed"));
  }
  auto kp = FromPrivate(priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  return kp;
}

// ---- CipherState

CipherState::CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;
CipherState::~CipherState() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Prepare loads the key only when it creates a context, so both contexts are dropped here; a kept
// one would go on using the old key. The nonce restarts at 0, so a key used before must not be
// passed again.
void CipherState::InitializeKey(Cipher cipher, std::span<const uint8_t, 32> key) {
  cipher_ = cipher;
  std::copy(key.begin(), key.end(), key_.begin());
  has_key_ = true;
  nonce_ = 0;
  enc_.reset();
  dec_.reset();
}

void CipherState::Nonce12(uint8_t out[12]) const {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) {
    // ChaChaPoly puts the counter little-endian, AESGCM big-endian, both after 4 zero bytes.
    int shift = cipher_ == Cipher::kAESGCM ? 8 * (7 - i) : 8 * i;
    // For nonce 1, ChaChaPoly gets the 1 in byte 4 and AESGCM in byte 11; the other bytes are 0.
    out[4 + i] = uint8_t(nonce_ >> shift);
  }
}

errs::Error CipherState::Prepare(Ctx& ctx, bool encrypt) {
  // The context is built once per key and direction; later messages just set a new IV on it. A
  // failed setup is dropped, so the next call starts afresh and does not meet a context without a
  // key.
  if (!ctx) {
    ctx.reset(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* c = CipherAlgorithm(cipher_);
    if (!ctx || c == nullptr ||
        EVP_CipherInit_ex(ctx.get(), c, nullptr, key_.data(), nullptr, encrypt) <= 0) {
      ctx.reset();
      return kError.New("cipher setup failed");
    }
  }
  uint8_t iv[12];
  Nonce12(iv);
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, encrypt) <= 0) {
    return kError.New("cipher setup failed");
  }
  return {};
}

// Appends ciphertext and tag to *out, or restores its old size on failure. plaintext and ad must
// not point into *out, since the resize may move its storage.
errs::Error CipherState::Encrypt(Bytes ad, Bytes plaintext, std::vector<uint8_t>* out) {
  if (plaintext.size() > kMaxPlaintext) {
    return kError.Newf("message too long: {} bytes, at most {}", plaintext.size(), kMaxPlaintext);
  }
  if (!has_key_) {
    out->insert(out->end(), plaintext.begin(), plaintext.end());
    return {};
  }
  // The top value is never used, so the counter cannot wrap to 0 and repeat a nonce under the same
  // key.
  if (nonce_ == UINT64_MAX) return kError.New("nonce exhausted");
  if (auto err = Prepare(enc_, true)) return err;
  EVP_CIPHER_CTX* ctx = enc_.get();
  const size_t old = out->size();
  out->resize(old + plaintext.size() + kTagLen);
  uint8_t* dst = out->data() + old;
  int len = 0, fin = 0;
  bool ok = ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) > 0;
  // The associated data call stored its own length in len. Left there, it would shift dst + len
  // and spoil the length check when plaintext is empty.
  len = 0;
  ok = ok && (plaintext.empty() ||
              EVP_EncryptUpdate(ctx, dst, &len, plaintext.data(), int(plaintext.size())) > 0);
  ok = ok && EVP_EncryptFinal_ex(ctx, dst + len, &fin) > 0 &&
       size_t(len + fin) == plaintext.size() &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), dst + plaintext.size()) > 0;
  if (!ok) {
    out->resize(old);
    return kError.New("encryption failed");
  }
  ++nonce_;
  return {};
}

// Mirrors Encrypt: the last kTagLen bytes are the tag, the rest the ciphertext. The nonce moves on
// only after success, so a message that fails to authenticate does not put the receiver out of
// step with the next genuine one.
errs::Error CipherState::Decrypt(Bytes ad, Bytes ciphertext, std::vector<uint8_t>* out) {
  if (!has_key_) {
    if (ciphertext.size() > kMaxPlaintext) {
      return kError.Newf("message too long: {} bytes", ciphertext.size());
    }
    out->insert(out->end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  if (ciphertext.size() < kTagLen) return kError.New("message too short");
  if (ciphertext.size() > kMaxPlaintext + kTagLen) {
    return kError.Newf("message too long: {} bytes, at most {}", ciphertext.size(),
                       kMaxPlaintext + kTagLen);
  }
  if (nonce_ == UINT64_MAX) return kError.New("nonce exhausted");
  if (auto err = Prepare(dec_, false)) return err;
  EVP_CIPHER_CTX* ctx = dec_.get();
  const size_t n = ciphertext.size() - kTagLen;
  uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + n, kTagLen);
  const size_t old = out->size();
  out->resize(old + n);
  uint8_t* dst = out->data() + old;
  int len = 0, fin = 0;
  bool ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagLen), tag) > 0;
  ok = ok && (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) > 0);
  len = 0;
  ok = ok && (n == 0 || EVP_DecryptUpdate(ctx, dst, &len, ciphertext.data(), int(n)) > 0);
  ok = ok && EVP_DecryptFinal_ex(ctx, dst + len, &fin) > 0 && size_t(len + fin) == n;
  if (!ok) {
    // Nothing of an unauthenticated message may reach the caller.
    OPENSSL_cleanse(dst, n);
    out->resize(old);
    return kError.New("message authentication failed");
  }
  ++nonce_;
  return {};
}

// ---- HandshakeState

namespace {
// With 32-byte keys and 16-byte tags, message 1 adds 32 + 32 + 16 + 16 = 96 bytes to its payload
// and message 2 adds 32 + 16 = 48.
constexpr size_t kMessage1Overhead = kDHLen + kDHLen + kTagLen + kTagLen;  // e, s + tag, tag
constexpr size_t kMessage2Overhead = kDHLen + kTagLen;                     // e, tag
}  // namespace

HandshakeState::~HandshakeState() {
  OPENSSL_cleanse(ck_.data(), ck_.size());
  OPENSSL_cleanse(e_.private_key.data(), e_.private_key.size());
  OPENSSL_cleanse(config_.static_keypair.private_key.data(),
                  config_.static_keypair.private_key.size());
}

errs::Result<HandshakeState> HandshakeState::New(Config config) {
  if (config.pattern != Pattern::kIK) return errs::Unexpected(kError.New("unsupported pattern"));
  if (config.initiator && config.peer_static.size() != kDHLen) {
    return errs::Unexpected(
        kError.Newf("initiator needs the responder's {}-byte static key, got {}", kDHLen,
                    config.peer_static.size()));
  }
  if (!config.initiator && !config.peer_static.empty()) {
    return errs::Unexpected(kError.New("the responder learns the peer's static key in message 1"));
  }
  HandshakeState hs;
  hs.s_key_ = PrivatePkey(config.static_keypair.private_key);
  std::array<uint8_t, kDHLen> pub;
  if (!PublicOf(hs.s_key_.get(), pub)) {
    return errs::Unexpected(kError.New("invalid static private key"));
  }
  // A mismatched pair would only show up as a handshake the peer cannot complete.
  if (pub != config.static_keypair.public_key) {
    return errs::Unexpected(kError.New("static public key does not belong to the private key"));
  }
  hs.config_ = std::move(config);
  // The longest name, Noise_IK_25519_ChaChaPoly_BLAKE2b, has 33 bytes and fits the 64 of h_. The
  // copy writes no padding, so the bytes after the name must already be zero in h_.
  const std::string name = ProtocolName(hs.config_.pattern, hs.config_.suite);
  // A name of at most kHashLen bytes is used zero-padded instead of hashed.
  std::copy(name.begin(), name.end(), hs.h_.begin());
  hs.ck_ = hs.h_;
  if (hs.config_.initiator) {
    std::copy(hs.config_.peer_static.begin(), hs.config_.peer_static.end(), hs.rs_.begin());
    hs.has_rs_ = true;
  }
  hs.MixHash(hs.config_.prologue);
  // Pre-message "<- s": the responder's static key.
  hs.MixHash(hs.config_.initiator ? Bytes(hs.rs_) : Bytes(hs.config_.static_keypair.public_key));
  // MixHash returns nothing and records a failure in failed_, so one check covers both calls
  // above.
  if (hs.failed_) return errs::Unexpected(kError.New("BLAKE2b failed"));
  return hs;
}

void HandshakeState::MixHash(Bytes data) {
  if (Hash({Bytes(h_), data}, h_.data())) failed_ = true;
}

// Stretches one key agreement with HKDF: out1 becomes the chaining key and the first 32 bytes of
// out2 the cipher key, with its nonce back at 0. ck_ and cs_ change only after both steps have
// succeeded.
errs::Error HandshakeState::MixKeyDH(EVP_PKEY* local, std::span<const uint8_t, kDHLen> remote) {
  uint8_t shared[kDHLen];
  errs::Error err = Dh(local, remote, shared);
  uint8_t out1[kHashLen], out2[kHashLen];
  if (!err) err = Hkdf(ck_, Bytes(shared), out1, out2);
  if (!err) {
    std::copy(out1, out1 + kHashLen, ck_.begin());
    InitializeKey(cs_, config_.suite.cipher, out2);
  }
  OPENSSL_cleanse(shared, sizeof shared);
  OPENSSL_cleanse(out1, sizeof out1);
  OPENSSL_cleanse(out2, sizeof out2);
  return err;
}

// h_ is the associated data, so the tag binds the message to the transcript so far. It must be
// used before MixHash advances it; old marks where the new ciphertext begins in *out.
errs::Error HandshakeState::EncryptAndHash(Bytes plaintext, std::vector<uint8_t>* out) {
  const size_t old = out->size();
  if (auto err = cs_.Encrypt(h_, plaintext, out)) return err;
  MixHash(Bytes(*out).subspan(old));
  return failed_ ? kError.New("BLAKE2b failed") : errs::Error();
}

errs::Error HandshakeState::DecryptAndHash(Bytes ciphertext, std::vector<uint8_t>* out) {
  if (auto err = cs_.Decrypt(h_, ciphertext, out)) return err;
  // The ciphertext is mixed in, not the plaintext, to hash the same bytes as the sender did.
  MixHash(ciphertext);
  return failed_ ? kError.New("BLAKE2b failed") : errs::Error();
}

// Ends the handshake for good: keys and hash may be half advanced, so WriteMessage, ReadMessage
// and Split refuse from then on.
errs::Error HandshakeState::Fail(errs::Error err) {
  failed_ = true;
  return err;
}

// At step 0 the initiator writes; at step 1 the comparison gives false, which matches the
// responder.
bool HandshakeState::WantsWrite() const {
  return !failed_ && !Complete() && (step_ == 0) == config_.initiator;
}

errs::Error HandshakeState::WriteMessage(Bytes payload, std::vector<uint8_t>* out) {
  if (failed_) return kError.New("handshake failed earlier");
  if (Complete()) return kError.New("handshake already complete");
  if (!WantsWrite()) return kError.New("not this side's turn to write");
  // Nothing has changed yet, so this returns without Fail and the caller can try again with a
  // smaller payload.
  if (payload.size() > kMaxPlaintext) {
    return kError.Newf("payload too long: {} bytes, at most {}", payload.size(), kMaxPlaintext);
  }
  // A configured ephemeral key replaces the random one; just its private half is used, and the
  // public half is derived below.
  if (config_.ephemeral) {
    e_.private_key = config_.ephemeral->private_key;
  } else if (RAND_bytes(e_.private_key.data(), int(e_.private_key.size())) <= 0) {
    return Fail(kError.New("random source failed"));
  }
  e_key_ = PrivatePkey(e_.private_key);
  if (!PublicOf(e_key_.get(), e_.public_key)) return Fail(kError.New("ephemeral key failed"));
  // Built apart from *out, so a failed step leaves the caller's buffer untouched.
  std::vector<uint8_t> msg;
  msg.reserve(kMessage1Overhead + payload.size());
  msg.insert(msg.end(), e_.public_key.begin(), e_.public_key.end());
  MixHash(e_.public_key);
  errs::Error err;
  if (config_.initiator) {
    // -> e, es, s, ss
    err = MixKeyDH(e_key_.get(), rs_);
    if (!err) err = EncryptAndHash(config_.static_keypair.public_key, &msg);
    if (!err) err = MixKeyDH(s_key_.get(), rs_);
  } else {
    // <- e, ee, se
    err = MixKeyDH(e_key_.get(), re_);
    if (!err) err = MixKeyDH(e_key_.get(), rs_);
  }
  if (!err) err = EncryptAndHash(payload, &msg);
  if (err) return Fail(err);
  out->insert(out->end(), msg.begin(), msg.end());
  ++step_;
  return {};
}

errs::Error HandshakeState::ReadMessage(Bytes message, std::vector<uint8_t>* payload) {
  if (failed_) return kError.New("handshake failed earlier");
  if (Complete()) return kError.New("handshake already complete");
  if (WantsWrite()) return kError.New("not this side's turn to read");
  // The initiator reads message 2 and the responder message 1, which sets the overhead to expect.
  // The minimum keeps the fixed-size cuts below inside the message.
  const size_t overhead = config_.initiator ? kMessage2Overhead : kMessage1Overhead;
  if (message.size() < overhead) {
    return Fail(kError.Newf("handshake message too short: {} bytes", message.size()));
  }
  if (message.size() > overhead + kMaxPlaintext) {
    return Fail(kError.Newf("handshake message too long: {} bytes", message.size()));
  }
  std::copy(message.begin(), message.begin() + kDHLen, re_.begin());
  MixHash(re_);
  Bytes rest = message.subspan(kDHLen);
  std::vector<uint8_t> plain;
  errs::Error err;
  if (!config_.initiator) {
    // -> e, es, s, ss
    err = MixKeyDH(s_key_.get(), re_);
    std::vector<uint8_t> s;
    if (!err) err = DecryptAndHash(rest.first(kDHLen + kTagLen), &s);
    if (!err) {
      std::copy(s.begin(), s.end(), rs_.begin());
      has_rs_ = true;
      // This second agreement needs the initiator's static key, which the decryption above has
      // just delivered.
      err = MixKeyDH(s_key_.get(), rs_);
    }
    rest = rest.subspan(kDHLen + kTagLen);
  } else {
    // <- e, ee, se
    err = MixKeyDH(e_key_.get(), re_);
    if (!err) err = MixKeyDH(s_key_.get(), re_);
  }
  if (!err) err = DecryptAndHash(rest, &plain);
  // The validator sees the raw message 1, and only after its payload tag has checked out; an error
  // from it ends the handshake.
  if (!err && !config_.initiator && config_.first_message_validator) {
    err = config_.first_message_validator(message);
  }
  if (err) return Fail(err);
  payload->insert(payload->end(), plain.begin(), plain.end());
  ++step_;
  return {};
}

// Derives both transport keys from the final chaining key. It succeeds once: ck_ is wiped at the
// end, and split_ keeps a second call from deriving keys from the zeroes.
errs::Result<Transport> HandshakeState::Split() {
  if (!Complete() || failed_) return errs::Unexpected(kError.New("handshake not complete"));
  if (split_) return errs::Unexpected(kError.New("handshake already split"));
  uint8_t k1[kHashLen], k2[kHashLen];
  if (auto err = Hkdf(ck_, {}, k1, k2)) return errs::Unexpected(err);
  split_ = true;
  Transport t;
  // The first key encrypts initiator-to-responder traffic.
  InitializeKey(config_.initiator ? t.send : t.recv, config_.suite.cipher, k1);
  // The initiator's send and the responder's recv both hold k1, and the other pair holds k2;
  // swapping them on one side alone would break decryption both ways.
  InitializeKey(config_.initiator ? t.recv : t.send, config_.suite.cipher, k2);
  OPENSSL_cleanse(k1, sizeof k1);
  OPENSSL_cleanse(k2, sizeof k2);
  OPENSSL_cleanse(ck_.data(), ck_.size());
  return t;
}

// The span views rs_ inside this object and must not outlive it. An initiator has the key from New
// on; a responder gets an empty span until message 1 has delivered it.
std::span<const uint8_t> HandshakeState::PeerStatic() const {
  if (!has_rs_) return {};
  return rs_;
}

}  // namespace noise
