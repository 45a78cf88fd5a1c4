// Four inputs at a time, one per 32-bit lane of the SSE registers.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#include "platform/blake3/blake3_impl.h"

// Everything below is compiled for SSE4.1; the hasher calls it only when the processor has it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
// One register-allocation region for the whole kernel: GCC spills less in the unrolled rounds
// (about 15% faster here).
#pragma GCC optimize("ira-region=one")
#pragma GCC target("sse4.1")
#endif
#define B3_TARGET __attribute__((always_inline)) inline

namespace blake3::internal {
namespace {

B3_TARGET __m128i Add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
B3_TARGET __m128i Xor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
B3_TARGET __m128i Rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
B3_TARGET __m128i Rot12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
B3_TARGET __m128i Rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
B3_TARGET __m128i Rot7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

}  // namespace
}  // namespace blake3::internal

#include "platform/blake3/blake3_simd.h"

namespace blake3::internal {
namespace {

B3_TARGET void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  __m128i ab_lo = _mm_unpacklo_epi32(a, b);
  __m128i cd_lo = _mm_unpacklo_epi32(c, d);
  __m128i ab_hi = _mm_unpackhi_epi32(a, b);
  __m128i cd_hi = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab_lo, cd_lo);
  b = _mm_unpackhi_epi64(ab_lo, cd_lo);
  c = _mm_unpacklo_epi64(ab_hi, cd_hi);
  d = _mm_unpackhi_epi64(ab_hi, cd_hi);
}

// m[w] = word w of block `offset` of each of the four inputs.
B3_TARGET void LoadMessage(const uint8_t* const* in, size_t offset, __m128i m[16]) {
#pragma GCC unroll 16
  for (int q = 0; q < 4; ++q) {
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
      m[4 * q + i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[i] + offset + 16 * q));
    }
    Transpose(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
  }
}

void Hash4(const uint8_t* const* in, size_t blocks, const uint32_t key[8], uint64_t counter,
           bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
           uint8_t* out) {
  __m128i h[8];
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(int(key[i]));
  uint64_t c[4];
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) c[i] = counter + (increment_counter ? uint64_t(i) : 0);
  const __m128i ctr_lo = _mm_set_epi32(int(uint32_t(c[3])), int(uint32_t(c[2])),
                                       int(uint32_t(c[1])), int(uint32_t(c[0])));
  const __m128i ctr_hi = _mm_set_epi32(int(uint32_t(c[3] >> 32)), int(uint32_t(c[2] >> 32)),
                                       int(uint32_t(c[1] >> 32)), int(uint32_t(c[0] >> 32)));
  const __m128i block_len = _mm_set1_epi32(int(kBlockLen));
  const __m128i iv[4] = {_mm_set1_epi32(int(kIV[0])), _mm_set1_epi32(int(kIV[1])),
                         _mm_set1_epi32(int(kIV[2])), _mm_set1_epi32(int(kIV[3]))};
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == blocks) f |= flags_end;
    // The same block of the next four chunks, as in the AVX2 kernel.
    for (int i = 0; i < 4; ++i) {
      _mm_prefetch(reinterpret_cast<const char*>(in[i] + b * kBlockLen + 4 * kChunkLen), _MM_HINT_T0);
    }
    __m128i m[16];
    LoadMessage(in, b * kBlockLen, m);
    CompressLanes(h, m, iv, ctr_lo, ctr_hi, block_len, _mm_set1_epi32(f));
  }
  Transpose(h[0], h[1], h[2], h[3]);
  Transpose(h[4], h[5], h[6], h[7]);
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i), h[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16), h[i + 4]);
  }
}

}  // namespace

void HashManySse41(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                   uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                   uint8_t flags_end, uint8_t* out) {
  while (n >= 4) {
    Hash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 4;
    inputs += 4;
    n -= 4;
    out += 4 * 32;
  }
  if (n >= 2) {
    // One pass of four lanes, the spare ones repeating the last input, costs less than two or
    // three inputs one by one (the tail of every piece that is not a power of two in chunks).
    const uint8_t* in4[4] = {inputs[0], inputs[1], inputs[n - 1], inputs[n - 1]};
    uint8_t out4[4 * 32];
    Hash4(in4, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out4);
    std::memcpy(out, out4, n * 32);
    return;
  }
  HashManyPortable(inputs, n, blocks, key, counter, increment_counter, flags, flags_start,
                   flags_end, out);
}

}  // namespace blake3::internal

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
