// The EC_KEY interface is deprecated in OpenSSL 3 but is the one that avoids the decoder
// framework; it is used only here.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "common/pkcrypto/legacy_ec.h"

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "common/pkcrypto/der.h"

namespace pkcrypto::legacy {
namespace {

// Content bytes of the OIDs id-ecPublicKey and the three named curves.
constexpr uint8_t kECPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr uint8_t kP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr uint8_t kP384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kP521[] = {0x2b, 0x81, 0x04, 0x00, 0x23};

// Building a curve's group is costly (Montgomery set-up); each key copies a shared one.
const EC_GROUP* Group(int nid) {
  // Static locals are initialised once, even with several threads calling, and the groups live
  // until the process ends. A failed creation stays null, which the caller checks.
  static const EC_GROUP* p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  static const EC_GROUP* p384 = EC_GROUP_new_by_curve_name(NID_secp384r1);
  static const EC_GROUP* p521 = EC_GROUP_new_by_curve_name(NID_secp521r1);
  switch (nid) {
    case NID_X9_62_prime256v1:
      return p256;
    case NID_secp384r1:
      return p384;
    default:
      return p521;
  }
}

template <size_t N>
bool Is(ByteView v, const uint8_t (&want)[N]) {
  return v.size() == N && std::memcmp(v.data(), want, N) == 0;
}

}  // namespace

// Returns a new key that the caller must free, or nullptr when the input is malformed, not an EC
// key or on another curve.
EVP_PKEY* ECPublicKeyFromSPKI(ByteView spki) {
  ByteView in = spki;
  auto outer = der::Read(in);
  if (!outer || outer->tag != 0x30) return nullptr;
  ByteView body = outer->content;
  auto alg = der::Read(body);
  auto bits = alg ? der::Read(body) : std::nullopt;
  if (!bits || alg->tag != 0x30 || bits->tag != 0x03 || bits->content.empty() || bits->content[0] != 0) return nullptr;
  ByteView a = alg->content;
  auto kind = der::Read(a);
  // The curve must be given as an OID; parameters spelled out in full have another tag and are
  // refused.
  auto curve = kind ? der::Read(a) : std::nullopt;
  if (!curve || kind->tag != 0x06 || curve->tag != 0x06 || !Is(kind->content, kECPublicKey)) return nullptr;
  int nid;
  if (Is(curve->content, kP256)) {
    nid = NID_X9_62_prime256v1;
  } else if (Is(curve->content, kP384)) {
    nid = NID_secp384r1;
  } else if (Is(curve->content, kP521)) {
    nid = NID_secp521r1;
  } else {
    return nullptr;
  }
  const EC_GROUP* group = Group(nid);
  EC_KEY* ec = group != nullptr ? EC_KEY_new() : nullptr;
  if (ec == nullptr) return nullptr;
  // The key takes its own copy of the group, so freeing the key leaves the shared one intact. The
  // group must be set before the point is decoded, because the bytes are read against it.
  if (EC_KEY_set_group(ec, group) != 1) {
    EC_KEY_free(ec);
    // OpenSSL's error queue belongs to the thread. A leftover entry could be taken for the failure
    // of a later, unrelated TLS call.
    ERR_clear_error();
    return nullptr;
  }
  ByteView point = bits->content.subspan(1);
  const unsigned char* p = point.data();
  if (o2i_ECPublicKey(&ec, &p, static_cast<long>(point.size())) == nullptr) {
    EC_KEY_free(ec);
    ERR_clear_error();
    return nullptr;
  }
  EVP_PKEY* pkey = EVP_PKEY_new();
  // On success `pkey` owns `ec`, so only `pkey` is returned. On failure ownership has not moved
  // and both are freed; EVP_PKEY_free accepts null.
  if (pkey == nullptr || EVP_PKEY_assign_EC_KEY(pkey, ec) != 1) {
    EVP_PKEY_free(pkey);
    EC_KEY_free(ec);
    return nullptr;
  }
  return pkey;
}

// Returns 1 for a valid signature, 0 for one that does not verify and -1 when `key` is null or not
// an EC key.
int ECDSAVerify(EVP_PKEY* key, ByteView digest, ByteView signature) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return -1;
  const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
  if (ec == nullptr) {
    ERR_clear_error();
    return -1;
  }
  int ok = ECDSA_verify(0, digest.data(), static_cast<int>(digest.size()), signature.data(),
                        static_cast<int>(signature.size()), const_cast<EC_KEY*>(ec));
  // ECDSA_verify gives -1 for a signature it cannot decode. That is reported as 0 too, so -1 keeps
  // its meaning of an unsuitable key.
  if (ok != 1) ERR_clear_error();
  return ok == 1 ? 1 : 0;
}

}  // namespace pkcrypto::legacy
