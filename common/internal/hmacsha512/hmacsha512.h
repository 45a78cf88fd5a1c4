// HMAC-SHA512 with a reusable key: the keyed inner and outer SHA-512 states are computed once
// by Init and restored after every SumAndReset, so many messages under one key cost two hash
// finalisations each and no re-keying.
//
// A Partial is a plain value (no heap, no OpenSSL handles) and may be copied freely; copying a
// keyed Partial is how several threads share one key. A single Partial is not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hmacsha512 {

inline constexpr size_t kSize = 64;
inline constexpr size_t kBlockSize = 128;

using Sum = std::array<uint8_t, kSize>;

class Partial {
 public:
  // An unkeyed state: the same as Init with the empty key.
  Partial();
  explicit Partial(std::span<const uint8_t> key) { Init(key); }

  static Partial New(std::span<const uint8_t> key) { return Partial(key); }

  // Keys the state; keys longer than one block are replaced by their SHA-512 digest.
  void Init(std::span<const uint8_t> key);
  // Appends bytes to the current message.
  void Write(std::span<const uint8_t> data);
  // The MAC of the message since the last Init or SumAndReset; the state is then ready for the
  // next message under the same key.
  void SumAndReset(uint8_t out[kSize]);
  Sum SumAndReset() {
    Sum out;
    SumAndReset(out.data());
    return out;
  }

 private:
  // Storage for OpenSSL's SHA512_CTX (checked against its size in the .cc).
  struct alignas(8) Digest {
    unsigned char bytes[216];
  };
  Digest& outer() { return state_[0]; }
  Digest& inner() { return state_[1]; }
  Digest& isave() { return state_[2]; }
  Digest& osave() { return state_[3]; }

  Digest state_[4];
};

}  // namespace hmacsha512
