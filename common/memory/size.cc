/*
 * Converts byte counts to and from text with units. For reading, Set splits off the trailing
 * letters, normalises them to a name in the unit table and multiplies the parsed number by that
 * unit. For printing, String chooses between the two bases, and the chosen printer takes the first
 * table row whose threshold the magnitude reaches. The JSON methods put quotes around the same
 * text or take them off, then rely on String and Set.
 */
#include "common/memory/size.h"

#include <cmath>
#include <limits>

#include "platform/strconv/strconv.h"
#include "platform/strfmt/strfmt.h"

namespace memory {
namespace {

// Rows must run from the largest unit to the smallest, since the printers stop at the first
// threshold reached.
struct Row {
  uint64_t threshold;
  double scale;  // multiplier (base 2) or divisor (base 10)
  const char* unit;
};

// Two thirds of each unit, rounded down.
constexpr Row kBase2[] = {
    {768614336404564650ULL, 0x1p-60, "EiB"}, {750599937895082ULL, 0x1p-50, "PiB"}, {733007751850ULL, 0x1p-40, "TiB"},
    {715827882ULL, 0x1p-30, "GiB"},          {699050ULL, 0x1p-20, "MiB"},          {682ULL, 0x1p-10, "KiB"},
};
constexpr Row kBase10[] = {
    {666666666666666666ULL, 1e18, "EB"}, {666666666666666ULL, 1e15, "PB"}, {666666666666ULL, 1e12, "TB"},
    {666666666ULL, 1e9, "GB"},           {666666ULL, 1e6, "MB"},           {666ULL, 1e3, "KB"},
};

// Negates in unsigned arithmetic, where even the most negative value is well defined: it gives
// 2^63.
uint64_t Magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Counts how often f divides v. Zero is excluded because it would divide forever, and f must be
// greater than 1 for the same reason.
int CountFactors(int64_t v, int64_t f) {
  int n = 0;
  while (v != 0 && v % f == 0) {
    v /= f;
    n++;
  }
  return n;
}

struct Unit {
  std::string_view name;
  int64_t bytes;
};
// Names are upper case and end in B because Set brings the suffix into that form before comparing.
constexpr Unit kUnits[] = {
    {"B", 1},
    {"KB", 1000},
    {"MB", 1000 * 1000},
    {"GB", 1000LL * 1000 * 1000},
    {"TB", 1000LL * 1000 * 1000 * 1000},
    {"PB", 1000LL * 1000 * 1000 * 1000 * 1000},
    {"EB", 1000LL * 1000 * 1000 * 1000 * 1000 * 1000},
    {"KIB", 1LL << 10},
    {"MIB", 1LL << 20},
    {"GIB", 1LL << 30},
    {"TIB", 1LL << 40},
    {"PIB", 1LL << 50},
    {"EIB", 1LL << 60},
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes, for example 0x20ac as e2 82 ac. The caller has
// already refused surrogates and values above 0x10ffff.
void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

// A double-quoted string with backslash escapes; false for anything else.
bool Unquote(std::string_view s, std::string* out) {
  // The length check matters for a lone quote, which is both the first and the last character.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  s = s.substr(1, s.size() - 2);
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // A bare quote inside means the string ended earlier, and a raw line break is not allowed.
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // A backslash in last place had escaped the closing quote, so the string is unterminated.
    if (++i >= s.size()) return false;
    c = s[i];
    switch (c) {
      case 'a': out->push_back('\a'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'v': out->push_back('\v'); break;
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = c == 'x' ? 2 : (c == 'u' ? 4 : 8);
        // i stands on the letter and the digits fill i+1 to i+n, so i+n itself must be a valid
        // index.
        if (i + n >= s.size()) return false;
        uint32_t v = 0;
        for (size_t k = 1; k <= n; k++) {
          int d = HexDigit(s[i + k]);
          if (d < 0) return false;
          // Eight hex digits fill exactly 32 bits, so this cannot overflow.
          v = v * 16 + static_cast<uint32_t>(d);
        }
        i += n;
        if (c == 'x') {
          out->push_back(static_cast<char>(v));
        } else {
          if (v > 0x10ffff || (v >= 0xd800 && v < 0xe000)) return false;
          AppendUTF8(*out, v);
        }
        break;
      }
      default:
        // Octal escapes need exactly three digits, the first being c itself. \377 is 255 and fits
        // a byte, \400 is 256 and fails.
        if (c >= '0' && c <= '7') {
          if (i + 2 >= s.size()) return false;
          uint32_t v = 0;
          for (size_t k = 0; k < 3; k++) {
            char d = s[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 255) return false;
          out->push_back(static_cast<char>(v));
          // Skips two digits only, as the loop's own increment passes the third.
          i += 2;
          break;
        }
        return false;
    }
  }
  return true;
}

}  // namespace

// Scaling by a power of two adds no rounding, but the conversion to double does once the count
// exceeds 2^53 and needs more bits.
double Size::KiB() const { return static_cast<double>(v_) * 0x1p-10; }
double Size::MiB() const { return static_cast<double>(v_) * 0x1p-20; }
double Size::GiB() const { return static_cast<double>(v_) * 0x1p-30; }
double Size::TiB() const { return static_cast<double>(v_) * 0x1p-40; }
double Size::PiB() const { return static_cast<double>(v_) * 0x1p-50; }
double Size::EiB() const { return static_cast<double>(v_) * 0x1p-60; }
double Size::KB() const { return static_cast<double>(v_) / 1e3; }
double Size::MB() const { return static_cast<double>(v_) / 1e6; }
double Size::GB() const { return static_cast<double>(v_) / 1e9; }
double Size::TB() const { return static_cast<double>(v_) / 1e12; }
double Size::PB() const { return static_cast<double>(v_) / 1e15; }
double Size::EB() const { return static_cast<double>(v_) / 1e18; }

std::string Size::String() const {
  // 2000000 divides twice by 1000 and not by 1024, so it prints as "2.00 MB". 1024000 divides once
  // by each, and the tie goes to base two: "1.0 MiB".
  if (CountFactors(v_, 1024) < CountFactors(v_, 1000)) return Base10String();
  return Base2String();
}

std::string Size::Base2String() const {
  if (v_ == 0) return "0 B";
  // The most negative value has no positive twin; it prints in bytes.
  if (v_ != std::numeric_limits<int64_t>::min()) {
    const uint64_t m = Magnitude(v_);
    for (const Row& r : kBase2) {
      // The magnitude picks the row but the signed value is printed, so -1536 gives "-1.5 KiB". At
      // the threshold, 682 gives "0.7 KiB".
      if (m >= r.threshold) return fmt::format("{:.1f} {}", static_cast<double>(v_) * r.scale, r.unit);
    }
  }
  return fmt::format("{} B", v_);
}

std::string Size::Base10String() const {
  if (v_ == 0) return "0 B";
  if (v_ != std::numeric_limits<int64_t>::min()) {
    const uint64_t m = Magnitude(v_);
    for (const Row& r : kBase10) {
      if (m >= r.threshold) return fmt::format("{:.2f} {}", static_cast<double>(v_) / r.scale, r.unit);
    }
  }
  return fmt::format("{} B", v_);
}

errs::Error Size::Set(std::string_view text) {
  if (text.empty()) return errs::New("empty size");
  size_t split = text.size();
  // Scans letters back from the end, so in "1e3KB" the digit 3 stops it and the exponent stays
  // with the number. A trailing blank stops it at once, which leaves the unit in the number and
  // makes parsing fail.
  while (split > 0) {
    char c = text[split - 1];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    split--;
  }
  std::string suffix(text.substr(split));
  for (char& c : suffix) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Completes short forms: "1Ki" becomes KIB and a plain number gets B. An unknown suffix is
  // completed too, so "1 X" is reported as "XB".
  if (suffix.empty() || suffix.back() != 'B') suffix.push_back('B');

  std::string_view number = text.substr(0, split);
  while (!number.empty() && IsSpace(number.front())) number.remove_prefix(1);
  while (!number.empty() && IsSpace(number.back())) number.remove_suffix(1);
  // The number is parsed before the unit is looked up, so a bad number is reported first when both
  // are wrong.
  auto value = strconv::ParseFloat(number);
  if (!value) return value.error();

  for (const Unit& u : kUnits) {
    if (u.name != suffix) continue;
    const double bytes = *value * static_cast<double>(u.bytes);
    // 2^63 is exactly representable; anything at or beyond it (or NaN) has no int64 form.
    if (!(bytes >= -0x1p63 && bytes < 0x1p63)) {
      return errs::Newf("size out of range: {}", strfmt::Quote(text));
    }
    // The cast drops the fraction towards zero, so "1.5" becomes 1 byte.
    v_ = static_cast<int64_t>(bytes);
    return {};
  }
  return errs::Newf("unknown suffix {}", strfmt::Quote(suffix));
}

std::string Size::MarshalJSON() const {
  // The printed forms hold digits, '.', '-', blanks and unit letters only: nothing to escape.
  return "\"" + String() + "\"";
}

errs::Error Size::UnmarshalJSON(std::string_view json) {
  std::string text;
  // Bare numbers and null stop here. An empty string in quotes passes and gets its error from Set.
  if (!Unquote(json, &text)) return errs::New("invalid syntax");
  return Set(text);
}

}  // namespace memory
