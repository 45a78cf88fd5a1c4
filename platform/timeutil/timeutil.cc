/*
 * Keeps instants as whole seconds since year 1 plus nanoseconds in [0, 1e9), and converts them to
 * and from Unix counts, calendar fields and text. Factories carry or floor their input into that
 * form, so the rest can rely on the nanosecond range and compare the two fields in order. Calendar
 * work goes through a day number counted from 1970, which both formatting and parsing use.
 * Durations are handled as unsigned magnitudes with the sign kept apart, so the most negative
 * value needs no special case. Results that do not fit saturate in arithmetic, while parsers
 * return an error.
 */
#include "platform/timeutil/timeutil.h"

#include <limits>

namespace timeutil {
namespace {

__extension__ typedef __int128 Int128;

constexpr int64_t kNanosPerSecond = 1000000000;
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 62135596800LL;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

// Rounds toward minus infinity, where plain division rounds toward zero. Second -1 over 86400
// gives 0 with a remainder and unlike signs, so the result is -1: the instant belongs to the day
// before.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Callers compute in 128 bits first, so the comparison sees the true value and not one that has
// already wrapped.
int64_t Clamp128(Int128 v) {
  if (v > kMaxInt64) return kMaxInt64;
  if (v < kMinInt64) return kMinInt64;
  return static_cast<int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day at
  // the end of the counted year. For 2000-02-29, y is 1999, era 4, yoe 399, doy 365 and doe
  // 146096, giving day 11016.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  // Inverse of DaysFromCivil: shifts the origin to 0000-03-01, then splits off 400-year eras of
  // 146097 days. Day -1 becomes 719467, era 4, doe 135079, yoe 369, doy 305 and mp 9, which is
  // 1969-12-31.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (m <= 2);
  *month = m;
  *day = d;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12, since it indexes the table; ParseRFC3339 checks the month before calling.
int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Go's time-package quoting: bytes outside printable ASCII become \xHH.
std::string QuoteTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up compare as large values and give valid indexes into kHex.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Writes the date and clock as "YYYY-MM-DD<sep>hh:mm:ss" and, when keep_fraction, the trimmed
// nanosecond fraction.
std::string FormatCore(const Time& t, char sep, bool keep_fraction) {
  int64_t year;
  int month, day, hour, min, sec;
  t.Date(&year, &month, &day);
  t.Clock(&hour, &min, &sec);
  std::string out;
  if (year < 0) {
    out = fmt::format("-{:04d}", -year);
  } else {
    out = fmt::format("{:04d}", year);
  }
  out += fmt::format("-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", month, day, sep, hour, min, sec);
  if (keep_fraction && t.Nanosecond() != 0) {
    // The zero padding holds each digit's place: 5 ns becomes "000000005", and 500000000 ns trims
    // to "5".
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

// Go's fmtFrac: writes v's low prec digits as a fraction (trailing zeros and a bare "." dropped)
// backwards into buf ending at w; returns the new start and v with those digits removed.
int FormatFrac(char* buf, int w, uint64_t* v, int prec) {
  // Latches at the first nonzero digit from the right, so trailing zeros are skipped but inner
  // ones are kept. With v = 1100 and prec 3, the digits 0, 0, 1 write ".1" and leave v at 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v backwards ending at w and returns the new start. Zero needs its own branch because the
// loop would write no digit.
int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The magnitude of the smallest int64_t, one more than the largest. Parsing allows it so that a
// negative duration can reach the minimum.
constexpr uint64_t kOverflowBound = uint64_t{1} << 63;

// Leading decimal digits of s; false on overflow past 1<<63.
bool LeadingInt(std::string_view* s, uint64_t* out) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s->size(); i++) {
    char c = (*s)[i];
    if (c < '0' || c > '9') break;
    // Tested before multiplying: x is then at most 922337203685477580, so x * 10 + 9 still fits in
    // 64 unsigned bits and the check after it is reliable.
    if (x > kOverflowBound / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kOverflowBound) return false;
  }
  *out = x;
  s->remove_prefix(i);
  return true;
}

// Leading fraction digits of s; precision beyond what fits is dropped, never an error.
void LeadingFraction(std::string_view* s, uint64_t* out, double* scale) {
  uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s->size(); i++) {
    char c = (*s)[i];
    if (c < '0' || c > '9') break;
    // Digits past the limit are still consumed, or they would be left in front of the unit. They
    // change neither x nor the scale, so the ratio of the two stays right.
    if (overflow) continue;
    if (x > (kOverflowBound - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kOverflowBound) {
      overflow = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  *out = x;
  *scale = sc;
  s->remove_prefix(i);
}

// Returns 0 for an unknown unit, which the caller tests before dividing by it. Microseconds have
// three spellings: "us", and the micro sign or the Greek mu in UTF-8.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  // Text is built from the end of the buffer toward the front, so the unit goes in before its
  // number. The longest result, for the minimum value, takes 25 of the 32 bytes.
  int w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negating in unsigned arithmetic gives the right magnitude even for the minimum, which has no
  // positive int64_t counterpart.
  if (neg) u = 0 - u;
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first because writing runs backwards.
      buf[--w] = '\xb5';  // U+00B5, micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, &u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Takes off the nine fraction digits and leaves whole seconds in u. Minutes appear from 60 s
    // on and hours from 3600 s on, with zero parts kept below them, so one hour reads "1h0m0s".
    w = FormatFrac(buf, w, &u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

errs::Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return errs::Unexpected(errs::New("time: invalid duration " + QuoteTime(orig))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign is gone, so "+0" and "-0" pass too; other numbers need a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    const size_t before_int = s.size();
    if (!LeadingInt(&s, &v)) return invalid();
    // Digits may be missing on one side of the point but not on both: ".5s" and "5.s" pass, ".s"
    // does not. Comparing lengths tells an absent number from a zero.
    const bool pre = before_int != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(&s, &f, &scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    // The unit runs to the next digit or point, so "1h30m" splits correctly and a space becomes
    // part of the unit: "1 h" is reported with unit " h".
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) {
      return errs::Unexpected(errs::New("time: missing unit in duration " + QuoteTime(orig)));
    }
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return errs::Unexpected(errs::New("time: unknown unit " + QuoteTime(unit_text) + " in duration " +
                                        QuoteTime(orig)));
    }
    // Dividing the bound avoids the overflow that multiplying first could cause. For hours the
    // quotient is 2562047, so "3000000h" is refused here.
    if (v > kOverflowBound / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // Fractions of a nanosecond are cut off. For "1.5h", f is 5 and scale 10, so 5 * 3.6e11 adds
      // 1.8e12 ns, half an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflowBound) return invalid();
    }
    total += v;
    if (total > kOverflowBound) return invalid();
  }
  // A negative total may be 1<<63 and becomes the minimum; the same magnitude without a minus is
  // one too large and is refused below.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kOverflowBound - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    // The floored carry leaves a remainder that is never negative: (1, -1) has carry -1 and
    // becomes second 0 with 999999999 ns.
    int64_t carry = FloorDiv(nsec, kNanosPerSecond);
    nsec -= carry * kNanosPerSecond;
    if (__builtin_add_overflow(sec, carry, &sec)) {
      return carry > 0 ? Time(kMaxInt64, kNanosPerSecond - 1) : Time(kMinInt64, 0);
    }
  }
  int64_t internal;
  // The added offset is positive, so this can only overflow upward, and the latest representable
  // instant is the right limit.
  if (__builtin_add_overflow(sec, kUnixToInternal, &internal)) {
    return Time(kMaxInt64, kNanosPerSecond - 1);
  }
  return Time(internal, static_cast<int32_t>(nsec));
}

Time Time::UnixNano(int64_t nsec) { return Unix(0, nsec); }

Time Time::UnixMilli(int64_t msec) {
  // Floors so that the leftover milliseconds are not negative: -1500 becomes second -2 plus
  // 500000000 ns.
  return Unix(FloorDiv(msec, 1000), (msec - FloorDiv(msec, 1000) * 1000) * 1000000);
}

Time Time::FromChrono(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return UnixNano(ns);
}

Time Time::Now() { return FromChrono(std::chrono::system_clock::now()); }

int64_t Time::Unix() const {
  int64_t out;
  // Subtracting a positive offset can only overflow downward, hence the minimum.
  if (__builtin_sub_overflow(sec_, kUnixToInternal, &out)) return kMinInt64;
  return out;
}

int64_t Time::UnixNano() const {
  // Widened before subtracting and scaling, since the zero time in nanoseconds is already beyond
  // int64_t.
  Int128 v = static_cast<Int128>(sec_) - kUnixToInternal;
  return Clamp128(v * kNanosPerSecond + nsec_);
}

int64_t Time::UnixMilli() const {
  Int128 v = static_cast<Int128>(sec_) - kUnixToInternal;
  return Clamp128(v * 1000 + nsec_ / 1000000);
}

std::chrono::system_clock::time_point Time::ToChrono() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  int64_t dsec = n / kNanosPerSecond;
  // The remainder has the sign of n, so the sum lies strictly between -1e9 and 2e9 and one carry
  // or borrow is enough.
  int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    dsec++;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    dsec--;
    nsec += kNanosPerSecond;
  }
  int64_t sec;
  if (__builtin_add_overflow(sec_, dsec, &sec)) {
    // The sign of dsec tells which end was passed; it cannot be zero when the addition overflows.
    return dsec > 0 ? Time(kMaxInt64, kNanosPerSecond - 1) : Time(kMinInt64, 0);
  }
  return Time(sec, static_cast<int32_t>(nsec));
}

Duration Time::Sub(Time u) const {
  Int128 v = (static_cast<Int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return Duration(Clamp128(v));
}

void Time::Date(int64_t* year, int* month, int* day) const {
  // The offset is a whole number of days, 719162, so it can be taken off after flooring without
  // losing part of a day.
  const int64_t days = FloorDiv(sec_, kSecondsPerDay) - kUnixToInternal / kSecondsPerDay;
  CivilFromDays(days, year, month, day);
}

void Time::Clock(int* hour, int* min, int* sec) const {
  // Seconds since midnight, not negative even for instants before year 1, because the day is
  // floored.
  const int64_t s = sec_ - FloorDiv(sec_, kSecondsPerDay) * kSecondsPerDay;
  *hour = static_cast<int>(s / 3600);
  *min = static_cast<int>(s % 3600 / 60);
  *sec = static_cast<int>(s % 60);
}

std::string Time::FormatRFC3339() const { return FormatCore(*this, 'T', false) + "Z"; }

std::string Time::FormatRFC3339Nano() const { return FormatCore(*this, 'T', true) + "Z"; }

std::string Time::String() const { return FormatCore(*this, ' ', true) + " +0000 UTC"; }

// Reads strictly left to right with a shared position, and checks field ranges only after the
// whole text has matched. Syntax errors therefore win over range errors.
errs::Result<Time> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return errs::Unexpected(errs::New(fmt::format("parsing time {} as RFC3339: {}", QuoteTime(text), why)));
  };
  size_t pos = 0;
  // Takes exactly n digits and moves pos only on success.
  auto digits = [&](size_t n, int64_t* out) {
    if (pos + n > text.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; i++) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    pos += n;
    return true;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    pos++;
    return true;
  };
  int64_t year, month, day, hour, min, sec;
  if (!digits(4, &year) || !expect('-') || !digits(2, &month) || !expect('-') || !digits(2, &day)) {
    return fail("bad date");
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return fail("missing T");
  pos++;
  if (!digits(2, &hour) || !expect(':') || !digits(2, &min) || !expect(':') || !digits(2, &sec)) {
    return fail("bad clock");
  }
  int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    pos++;
    size_t start = pos;
    // Each digit is worth a tenth of the one before: ".5" adds 5 * 100000000. A tenth digit is
    // refused, not rounded, as scale would reach zero.
    int64_t scale = kNanosPerSecond;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start >= 9) return fail("fraction too long");
      scale /= 10;
      nsec += (text[pos] - '0') * scale;
      pos++;
    }
    if (pos == start) return fail("empty fraction");
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool neg = text[pos] == '-';
    pos++;
    int64_t oh, om;
    if (!digits(2, &oh) || !expect(':') || !digits(2, &om) || oh > 23 || om > 59) return fail("bad offset");
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return fail("missing zone");
  }
  if (pos != text.size()) return fail("extra text");
  // The month must be checked before the day, because DaysIn uses it as an index.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, static_cast<int>(month))) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (min > 59) return fail("minute out of range");
  if (sec > 59) return fail("second out of range");
  const int64_t days = DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
  // Local time minus offset is UTC: 15:04:05+01:30 gives 13:34:05, and the day number absorbs any
  // crossing of midnight.
  return Time::Unix(days * kSecondsPerDay + hour * 3600 + min * 60 + sec - offset, nsec);
}

}  // namespace timeutil
