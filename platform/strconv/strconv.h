// Number parsers with the error texts configuration and identifiers report:
// `strconv.Atoi: parsing "x": invalid syntax`, `strconv.ParseInt: parsing "x": value out of range`.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errs/errs.h"

namespace strconv {

// Decimal with an optional sign, no blanks.
errs::Result<int64_t> Atoi(std::string_view text);
// Base 2 to 36 (no prefixes), range-checked to `bits` (8 to 64) bits. Base 0 takes the base
// from the prefix: "0x"/"0X" 16, "0o"/"0O" or a bare leading "0" 8, "0b"/"0B" 2, otherwise 10;
// after a prefix "_" may separate digits.
errs::Result<int64_t> ParseInt(std::string_view text, int base, int bits);
errs::Result<uint64_t> ParseUint(std::string_view text, int base, int bits);

// The cause of every "value out of range" error, for errs::Is.
const errs::Error& ErrRange();
// Decimal floating point with optional sign, fraction and exponent, and "inf"/"nan" words.
errs::Result<double> ParseFloat(std::string_view text);

}  // namespace strconv
