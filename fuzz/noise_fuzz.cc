// A responder fed arbitrary first messages, and a transport state fed arbitrary ciphertexts:
// nothing may crash, and nothing unauthenticated may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/noise/noise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const noise::Cipher cipher = (data[0] & 1) ? noise::Cipher::kAESGCM : noise::Cipher::kChaChaPoly;
  std::span<const uint8_t> msg(data + 1, size - 1);

  static const noise::KeyPair kStatic = [] {
    uint8_t priv[32];
    for (int i = 0; i < 32; ++i) priv[i] = uint8_t(i + 1);
    return *noise::KeyPair::FromPrivate(priv);
  }();
  noise::Config cfg;
  cfg.suite.cipher = cipher;
  cfg.static_keypair = kStatic;
  auto hs = noise::HandshakeState::New(cfg);
  if (!hs) std::abort();
  std::vector<uint8_t> payload;
  if (hs->ReadMessage(msg, &payload)) {
    if (!payload.empty()) std::abort();
  }

  noise::CipherState cs;
  uint8_t key[32] = {7};
  cs.InitializeKey(cipher, key);
  std::vector<uint8_t> plain;
  if (cs.Decrypt({}, msg, &plain)) {
    if (!plain.empty() || cs.Nonce() != 0) std::abort();
  }
  return 0;
}
