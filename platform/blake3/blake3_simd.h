// The BLAKE3 round on SIMD vectors holding one 32-bit word of several independent states, one
// state per lane. Included only by the SIMD kernels, inside their target region, after they have
// defined Add, Xor, Rot16, Rot12, Rot8 and Rot7 for their vector type V.
#pragma once
#include "platform/blake3/blake3_impl.h"

#define B3_INLINE __attribute__((always_inline)) inline

namespace blake3::internal {
namespace {

template <int N, class V>
B3_INLINE V Rot(V x) {
  if constexpr (N == 16)
    return Rot16(x);
  else if constexpr (N == 8)
    return Rot8(x);
  else if constexpr (N == 12)
    return Rot12(x);
  else
    return Rot7(x);
}

// Half of G on four columns (or diagonals) at once. The state lives in named locals passed by
// reference: as an array it would stay in memory.
template <int RD, int RB, class V>
B3_INLINE void Mix4(V& a0, V& a1, V& a2, V& a3, V& b0, V& b1, V& b2, V& b3, V& c0, V& c1, V& c2,
                    V& c3, V& d0, V& d1, V& d2, V& d3, V m0, V m1, V m2, V m3) {
  a0 = Add(Add(a0, m0), b0);
  a1 = Add(Add(a1, m1), b1);
  a2 = Add(Add(a2, m2), b2);
  a3 = Add(Add(a3, m3), b3);
  d0 = Rot<RD, V>(Xor(d0, a0));
  d1 = Rot<RD, V>(Xor(d1, a1));
  d2 = Rot<RD, V>(Xor(d2, a2));
  d3 = Rot<RD, V>(Xor(d3, a3));
  c0 = Add(c0, d0);
  c1 = Add(c1, d1);
  c2 = Add(c2, d2);
  c3 = Add(c3, d3);
  b0 = Rot<RB, V>(Xor(b0, c0));
  b1 = Rot<RB, V>(Xor(b1, c1));
  b2 = Rot<RB, V>(Xor(b2, c2));
  b3 = Rot<RB, V>(Xor(b3, c3));
}

template <size_t R, class V>
B3_INLINE void Round(V& v0, V& v1, V& v2, V& v3, V& v4, V& v5, V& v6, V& v7, V& v8, V& v9, V& v10,
                     V& v11, V& v12, V& v13, V& v14, V& v15, const V m[16]) {
  constexpr const auto& s = kSchedule[R];
  Mix4<16, 12>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m[s[0]],
               m[s[2]], m[s[4]], m[s[6]]);
  Mix4<8, 7>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m[s[1]], m[s[3]],
             m[s[5]], m[s[7]]);
  Mix4<16, 12>(v0, v1, v2, v3, v5, v6, v7, v4, v10, v11, v8, v9, v15, v12, v13, v14, m[s[8]],
               m[s[10]], m[s[12]], m[s[14]]);
  Mix4<8, 7>(v0, v1, v2, v3, v5, v6, v7, v4, v10, v11, v8, v9, v15, v12, v13, v14, m[s[9]],
             m[s[11]], m[s[13]], m[s[15]]);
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
