/*
 * Parses integers and floating-point numbers from whole strings and reports failures with the
 * function name and the quoted input. The signed and unsigned parsers share one path: an optional
 * prefix step for base 0, then a digit loop that checks against a maximum. The signed one takes
 * off the sign first and picks the maximum by sign. Syntax errors win over range errors, and only
 * range errors have ErrRange as their cause.
 */
#include "platform/strconv/strconv.h"

#include <charconv>
#include <cmath>
#include <string>

#include "platform/strfmt/strfmt.h"

namespace strconv {
namespace {

errs::Error Syntax(std::string_view fn, std::string_view text) {
  return errs::New(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, strfmt::Quote(text)));
}

errs::Error Range(std::string_view fn, std::string_view text) {
  return errs::WithCause(fmt::format("strconv.{}: parsing {}: value out of range", fn, strfmt::Quote(text)),
                         ErrRange());
}

// Base 0: picks the base from the prefix and drops the prefix and separating underscores.
// False for misplaced underscores.
bool StripPrefix(std::string_view digits, int* base, std::string* out) {
  *base = 10;
  bool prefixed = false;
  if (digits.size() >= 2 && digits[0] == '0') {
    const char c = static_cast<char>(digits[1] | 0x20);
    // Setting bit 0x20 lowercases the letter. A bare "0x" is too short for this branch, becomes
    // octal with the digit "x", and is refused later by ParseMagnitude.
    if (digits.size() >= 3 && (c == 'x' || c == 'o' || c == 'b')) {
      *base = c == 'x' ? 16 : c == 'o' ? 8 : 2;
      digits.remove_prefix(2);
    } else {
      *base = 8;
      digits.remove_prefix(1);
    }
    prefixed = true;
  }
  out->clear();
  bool after_digit = prefixed;  // a prefix counts as a digit before the first "_"
  for (size_t i = 0; i < digits.size(); i++) {
    if (digits[i] == '_') {
      // An underscore needs a prefix, a digit or the prefix before it, and something other than an
      // underscore after it: "0x_1_0" passes, "1_000", "0x1__0" and "0x10_" fail.
      if (!prefixed || !after_digit || i + 1 == digits.size() || digits[i + 1] == '_') return false;
      after_digit = false;
      continue;
    }
    after_digit = true;
    *out += digits[i];
  }
  return true;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the highest base, 36, so the digit check refuses signs, blanks and other
  // characters.
  return 99;
}

// Magnitude of the unsigned digits; ok=false for bad syntax, range=true for overflow of `max`.
bool ParseMagnitude(std::string_view digits, int base, uint64_t max, uint64_t* out, bool* range) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  *range = false;
  for (char c : digits) {
    int d = DigitValue(c);
    if (d >= base) return false;
    // After an overflow the loop only checks the remaining digits, so a bad character further on
    // still makes it a syntax error.
    if (*range) continue;
    // Tests v * base + d > max without overflowing. With max 127 and base 10, "128" reaches v = 12
    // and d = 8; (127 - 8) / 10 is 11, so it is out of range, while for "127" the limit is 12 and
    // it passes.
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      *range = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

errs::Result<int64_t> ParseSigned(std::string_view fn, std::string_view text, int base, int bits) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The magnitude of the lowest value: for 8 bits it is 128, so negatives may reach 128 and others
  // 127.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  uint64_t mag = 0;
  bool range = false;
  std::string stripped;
  if (base == 0) {
    if (!StripPrefix(s, &base, &stripped)) return errs::Unexpected(Syntax(fn, text));
    s = stripped;
  }
  if (base < 2 || base > 36 || !ParseMagnitude(s, base, neg ? cutoff : cutoff - 1, &mag, &range)) {
    return errs::Unexpected(Syntax(fn, text));
  }
  if (range) return errs::Unexpected(Range(fn, text));
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value, whose magnitude
  // does not fit in int64_t.
  if (neg) return static_cast<int64_t>(0 - mag);
  return static_cast<int64_t>(mag);
}

}  // namespace

const errs::Error& ErrRange() {
  static const errs::Error* err = new errs::Error(errs::New("value out of range"));
  return *err;
}

errs::Result<int64_t> Atoi(std::string_view text) { return ParseSigned("Atoi", text, 10, 64); }

errs::Result<int64_t> ParseInt(std::string_view text, int base, int bits) {
  return ParseSigned("ParseInt", text, base, bits < 1 || bits > 64 ? 64 : bits);
}

errs::Result<uint64_t> ParseUint(std::string_view text, int base, int bits) {
  if (bits < 1 || bits > 64) bits = 64;
  // A shift by 64 is undefined, so the full width is handled apart.
  const uint64_t max = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool range = false;
  std::string_view digits = text;
  std::string stripped;
  if (base == 0) {
    if (!StripPrefix(digits, &base, &stripped)) return errs::Unexpected(Syntax("ParseUint", text));
    digits = stripped;
  }
  if (base < 2 || base > 36 || !ParseMagnitude(digits, base, max, &v, &range)) {
    return errs::Unexpected(Syntax("ParseUint", text));
  }
  if (range) return errs::Unexpected(Range("ParseUint", text));
  return v;
}

errs::Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars takes no sign of its own beyond '-' and would read "-+1"; the sign is ours.
  if (s.empty() || s[0] == '+' || s[0] == '-') return errs::Unexpected(Syntax("ParseFloat", text));
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Checked before the range error, because from_chars moves ptr past the number even when it is
  // out of range. "1 GB" stops at the blank and "1e" at the "e", so both are syntax errors.
  if (ptr != s.data() + s.size()) return errs::Unexpected(Syntax("ParseFloat", text));
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero quietly; overflow is an error.
    const size_t e = s.find_first_of("eE");
    // The sign of the exponent tells the two apart: "1e-400" gives 0, "1e400" an error.
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    if (!tiny) return errs::Unexpected(Range("ParseFloat", text));
    v = 0;
  } else if (ec != std::errc()) {
    return errs::Unexpected(Syntax("ParseFloat", text));
  }
  return neg ? -v : v;
}

}  // namespace strconv
