// The erasure-code library's start-up state: processor features and the GF(2^8) multiplication
// table (reducing polynomial x^8 + x^4 + x^3 + x^2 + 1, generator 2). Nothing else of the
// library runs in these programs.
#pragma once

#include <array>
#include <cstdint>

namespace parivex {

using MulTable = std::array<std::array<uint8_t, 256>, 256>;

// Runs the start-up (detects features, fills the table); idempotent and thread-safe.
void Init();

bool HasAVX2();
bool HasSSSE3();
// mul[a][b] = a * b in GF(2^8); row 0 and column 0 are zero.
const MulTable& Mul();

}  // namespace parivex
