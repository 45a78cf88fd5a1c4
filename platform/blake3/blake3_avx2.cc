// Eight inputs at a time, one per 32-bit lane of the AVX2 registers.
#if defined(__x86_64__)
#include <immintrin.h>

#include "platform/blake3/blake3_impl.h"

// Everything below is compiled for AVX2; the hasher calls it only when the processor has it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
// One register-allocation region for the whole kernel: GCC spills less in the unrolled rounds
// (about 15% faster here).
#pragma GCC optimize("ira-region=one")
#pragma GCC target("avx2")
#endif
#define B3_TARGET __attribute__((always_inline)) inline

namespace blake3::internal {
namespace {

B3_TARGET __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
B3_TARGET __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
B3_TARGET __m256i Rot16(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9, 8,
                         11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
B3_TARGET __m256i Rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
B3_TARGET __m256i Rot8(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13, 8,
                         11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
B3_TARGET __m256i Rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

}  // namespace
}  // namespace blake3::internal

#include "platform/blake3/blake3_simd.h"

namespace blake3::internal {
namespace {

// Rows r[0..7] (eight words of one input each) become columns (one word of all eight inputs).
B3_TARGET void Transpose(__m256i r[8]) {
  __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2);  // words 0 | 4 of inputs 0-3
  __m256i u1 = _mm256_unpackhi_epi64(t0, t2);  // words 1 | 5
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3);  // words 2 | 6
  __m256i u3 = _mm256_unpackhi_epi64(t1, t3);  // words 3 | 7
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6);  // the same for inputs 4-7
  __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// m[w] = word w of block `offset` of each of the eight inputs.
B3_TARGET void LoadMessage(const uint8_t* const* in, size_t offset, __m256i m[16]) {
#pragma GCC unroll 16
  for (int half = 0; half < 2; ++half) {
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
      m[8 * half + i] =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + offset + 32 * half));
    }
    Transpose(m + 8 * half);
  }
}

void Hash8(const uint8_t* const* in, size_t blocks, const uint32_t key[8], uint64_t counter,
           bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
           uint8_t* out) {
  __m256i h[8];
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(int(key[i]));
  alignas(32) uint32_t lo[8], hi[8];
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) {
    uint64_t c = counter + (increment_counter ? uint64_t(i) : 0);
    lo[i] = uint32_t(c);
    hi[i] = uint32_t(c >> 32);
  }
  const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  const __m256i block_len = _mm256_set1_epi32(int(kBlockLen));
  const __m256i iv[4] = {_mm256_set1_epi32(int(kIV[0])), _mm256_set1_epi32(int(kIV[1])),
                         _mm256_set1_epi32(int(kIV[2])), _mm256_set1_epi32(int(kIV[3]))};
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == blocks) f |= flags_end;
// Eight streams of one chunk each are too short for the hardware prefetcher. Chunks hashed in
// a row lie side by side, so fetch the same block of the next eight (a prefetch past the input
// is harmless: it never faults).
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i)
      _mm_prefetch(reinterpret_cast<const char*>(in[i] + b * kBlockLen + 8 * kChunkLen), _MM_HINT_T0);
    __m256i m[16];
    LoadMessage(in, b * kBlockLen, m);
    CompressLanes(h, m, iv, ctr_lo, ctr_hi, block_len, _mm256_set1_epi32(f));
  }
  Transpose(h);
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
}

}  // namespace

void HashManyAvx2(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                  uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                  uint8_t flags_end, uint8_t* out) {
  while (n >= 8) {
    Hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 8;
    inputs += 8;
    n -= 8;
    out += 8 * 32;
  }
  HashManySse41(inputs, n, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
                out);
}

}  // namespace blake3::internal

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
