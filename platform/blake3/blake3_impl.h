// Internals shared by the BLAKE3 hasher and its compression kernels. Not for use outside
// platform/blake3 except by its tests and benchmarks.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace blake3::internal {

inline constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Domain flags of the compression function.
inline constexpr uint8_t kChunkStart = 1 << 0;
inline constexpr uint8_t kChunkEnd = 1 << 1;
inline constexpr uint8_t kParent = 1 << 2;
inline constexpr uint8_t kRoot = 1 << 3;
inline constexpr uint8_t kKeyedHash = 1 << 4;
inline constexpr uint8_t kDeriveKeyContext = 1 << 5;
inline constexpr uint8_t kDeriveKeyMaterial = 1 << 6;

inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;
inline constexpr size_t kBlocksPerChunk = kChunkLen / kBlockLen;

// Message word order of each of the seven rounds: round r uses the permutation applied r times,
// so the kernels index the block directly instead of shuffling it between rounds.
inline constexpr std::array<std::array<uint8_t, 16>, 7> kSchedule = [] {
  constexpr uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (size_t r = 1; r < 7; ++r) {
    for (size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  }
  return s;
}();

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Store32(uint8_t* p, uint32_t w) {
  p[0] = uint8_t(w);
  p[1] = uint8_t(w >> 8);
  p[2] = uint8_t(w >> 16);
  p[3] = uint8_t(w >> 24);
}

// Compresses one block into the chaining value `cv`.
void CompressInPlace(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                     uint64_t counter, uint8_t flags);
// Compresses one block and writes the full 64-byte output (extended output blocks).
void CompressXof(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                 uint64_t counter, uint8_t flags, uint8_t out[64]);

// Hashes `n` inputs of `blocks` whole blocks each, all starting from `key`, and writes one 32-byte
// chaining value per input to `out`. Input i uses counter + i when `increment_counter` is set
// (chunks) and `counter` otherwise (parents). The first block adds `flags_start`, the last
// `flags_end`.
using HashManyFn = void (*)(const uint8_t* const* inputs, size_t n, size_t blocks,
                            const uint32_t key[8], uint64_t counter, bool increment_counter,
                            uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);

void HashManyPortable(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out);
#if defined(__x86_64__)
void HashManySse41(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                   uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                   uint8_t flags_end, uint8_t* out);
void HashManyAvx2(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                  uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                  uint8_t flags_end, uint8_t* out);
#endif

// Instruction sets the kernels can use, in increasing order.
enum class Isa { kPortable = 0, kSse41 = 1, kAvx2 = 2 };
// The best set the processor supports.
Isa DetectedIsa();
// The set in use; tests lower it to exercise every kernel. Not thread-safe against hashing.
Isa ActiveIsa();
void SetActiveIsa(Isa isa);

}  // namespace blake3::internal
