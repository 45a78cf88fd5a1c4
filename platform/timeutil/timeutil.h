// Wall-clock instants and durations with the text forms configuration and logs use.
//
// `Time` is a plain value: whole seconds counted from 0001-01-01 00:00:00 UTC plus nanoseconds,
// so the default value is the zero time (year 1) and still orders before every Unix instant.
// Times are always UTC; there are no zones and no monotonic readings.
//
// `Duration` is std::chrono::nanoseconds (a signed 64-bit count), so it passes straight into
// contexts and sleeps; FormatDuration and ParseDuration give it the familiar "1h0m0s" texts.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace timeutil {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000 * 1000};
inline constexpr Duration kSecond{1000 * 1000 * 1000};
inline constexpr Duration kMinute{60LL * 1000 * 1000 * 1000};
inline constexpr Duration kHour{3600LL * 1000 * 1000 * 1000};

// "72h3m0.5s", "1.5s", "100ms", "0s"; negative durations get a leading "-".
std::string FormatDuration(Duration d);
// Reads a sequence of decimal numbers, each with optional fraction and a unit ("ns", "us", "µs",
// "ms", "s", "m", "h"), with an optional leading sign: "1h", "15s", "1.5h", "-2m30s". "0" alone
// needs no unit. Errors: "time: invalid duration \"...\"", "time: missing unit in duration
// \"...\"", "time: unknown unit \"..\" in duration \"...\"".
errs::Result<Duration> ParseDuration(std::string_view text);

class Time {
 public:
  // The zero time, 0001-01-01 00:00:00 UTC.
  constexpr Time() = default;

  // From Unix seconds and nanoseconds; nanoseconds outside [0, 1e9) are carried into seconds.
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixNano(int64_t nsec);
  static Time UnixMilli(int64_t msec);
  static Time FromChrono(std::chrono::system_clock::time_point tp);
  // The current wall-clock time.
  static Time Now();

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Seconds since 1970-01-01 UTC (negative before; the zero time gives -62135596800).
  int64_t Unix() const;
  // Nanoseconds since 1970-01-01 UTC, clamped to the int64 range (the zero time does not fit).
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  // Nanoseconds within the second, [0, 999999999].
  int32_t Nanosecond() const { return nsec_; }
  std::chrono::system_clock::time_point ToChrono() const;

  // Arithmetic saturates at the ends of the representable range rather than wrapping.
  Time Add(Duration d) const;
  // t - u, clamped to the Duration range.
  Duration Sub(Time u) const;

  bool Before(Time u) const { return *this < u; }
  bool After(Time u) const { return *this > u; }
  bool Equal(Time u) const { return *this == u; }
  friend constexpr auto operator<=>(const Time&, const Time&) = default;

  // Calendar fields in UTC.
  void Date(int64_t* year, int* month, int* day) const;
  void Clock(int* hour, int* min, int* sec) const;

  // "2006-01-02T15:04:05Z".
  std::string FormatRFC3339() const;
  // "2006-01-02T15:04:05.999999999Z" with trailing zeros of the fraction (and a bare ".") dropped.
  std::string FormatRFC3339Nano() const;
  // "2006-01-02 15:04:05.999999999 +0000 UTC", fraction as in FormatRFC3339Nano.
  std::string String() const;

 private:
  constexpr Time(int64_t sec, int32_t nsec) : sec_(sec), nsec_(nsec) {}

  int64_t sec_ = 0;   // seconds since 0001-01-01 00:00:00 UTC
  int32_t nsec_ = 0;  // [0, 1e9)
};

// Reads "2006-01-02T15:04:05Z", with an optional fraction of up to nine digits and either "Z"
// or a numeric offset "+hh:mm"/"-hh:mm"; "t" and "z" are accepted as in RFC 3339.
errs::Result<Time> ParseRFC3339(std::string_view text);

}  // namespace timeutil

template <>
struct fmt::formatter<timeutil::Time> : fmt::formatter<std::string_view> {
  auto format(const timeutil::Time& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.String(), ctx);
  }
};
