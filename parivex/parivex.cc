/*
 * Builds one constant State on first use, with two processor flags and the full product table. The
 * accessors read it through Get, so Init merely forces the construction early.
 */
#include "parivex/parivex.h"

#include <memory>

namespace parivex {
namespace {

struct State {
  bool avx2 = false;
  bool ssse3 = false;
  std::unique_ptr<MulTable> mul = std::make_unique<MulTable>();

  State() {
    __builtin_cpu_init();
    avx2 = __builtin_cpu_supports("avx2");
    ssse3 = __builtin_cpu_supports("ssse3");

    // The logarithm and exponent tables of the field, from the generator 2.
    std::array<uint8_t, 255> exp{};
    std::array<int, 256> log{};
    unsigned x = 1;
    for (int i = 0; i < 255; i++) {
      exp[static_cast<size_t>(i)] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      // Doubling 0x80 gives 0x100, which the xor turns into 0x1d.
      if (x & 0x100) x ^= 0x11d;
    }
    // Zero has no logarithm, hence its own case. Exponents wrap at 255; for 2 * 0x80 they add to 1
    // + 7 = 8.
    for (int a = 0; a < 256; a++) {
      for (int b = 0; b < 256; b++) {
        (*mul)[a][b] = (a == 0 || b == 0) ? 0 : exp[static_cast<size_t>((log[a] + log[b]) % 255)];
      }
    }
  }
};

const State& Get() {
  static const State state;
  return state;
}

}  // namespace

void Init() { Get(); }
bool HasAVX2() { return Get().avx2; }
bool HasSSSE3() { return Get().ssse3; }
const MulTable& Mul() { return *Get().mul; }

}  // namespace parivex
