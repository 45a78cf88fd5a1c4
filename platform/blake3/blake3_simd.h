// The BLAKE3 round on SIMD vectors holding one 32-bit word of several independent states, one
// state per lane. Included only by the SIMD kernels, inside their target region, after they have
// defined Add, Xor, Rot16, Rot12, Rot8 and Rot7 for their vector type V.
#pragma once
#include "platform/blake3/blake3_impl.h"

#define B3_INLINE __attribute__((always_inline)) inline

namespace blake3::internal {
namespace {

// The state lives in named locals passed by reference: as an array it would stay in memory.
// The mixes are written one after the other; the processor overlaps the independent ones, and
// the compiler spills less than with hand-interleaved steps.
template <class V>
B3_INLINE void G(V& a, V& b, V& c, V& d, V x, V y) {
  a = Add(Add(a, x), b);
  d = Rot16(Xor(d, a));
  c = Add(c, d);
  b = Rot12(Xor(b, c));
  a = Add(Add(a, y), b);
  d = Rot8(Xor(d, a));
  c = Add(c, d);
  b = Rot7(Xor(b, c));
}

template <size_t R, class V>
B3_INLINE void Round(V& v0, V& v1, V& v2, V& v3, V& v4, V& v5, V& v6, V& v7, V& v8, V& v9, V& v10,
                     V& v11, V& v12, V& v13, V& v14, V& v15, const V m[16]) {
  constexpr const auto& s = kSchedule[R];
  G(v0, v4, v8, v12, m[s[0]], m[s[1]]);
  G(v1, v5, v9, v13, m[s[2]], m[s[3]]);
  G(v2, v6, v10, v14, m[s[4]], m[s[5]]);
  G(v3, v7, v11, v15, m[s[6]], m[s[7]]);
  G(v0, v5, v10, v15, m[s[8]], m[s[9]]);
  G(v1, v6, v11, v12, m[s[10]], m[s[11]]);
  G(v2, v7, v8, v13, m[s[12]], m[s[13]]);
  G(v3, v4, v9, v14, m[s[14]], m[s[15]]);
}

// Compresses one block of message words `m` into the chaining values `h` of every lane.
template <class V>
B3_INLINE void CompressLanes(V h[8], const V m[16], const V iv[4], V ctr_lo, V ctr_hi, V block_len,
                             V flags) {
  V v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3], v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  V v8 = iv[0], v9 = iv[1], v10 = iv[2], v11 = iv[3];
  V v12 = ctr_lo, v13 = ctr_hi, v14 = block_len, v15 = flags;
  Round<0>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  Round<1>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  Round<2>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  Round<3>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  Round<4>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  Round<5>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  Round<6>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  h[0] = Xor(v0, v8);
  h[1] = Xor(v1, v9);
  h[2] = Xor(v2, v10);
  h[3] = Xor(v3, v11);
  h[4] = Xor(v4, v12);
  h[5] = Xor(v5, v13);
  h[6] = Xor(v6, v14);
  h[7] = Xor(v7, v15);
}

}  // namespace
}  // namespace blake3::internal
