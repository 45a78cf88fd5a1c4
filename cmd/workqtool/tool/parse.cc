/*
 * Turns the operator's text into typed values, or into errors that quote the text refused.
 * Absolute cut-offs are read by Digits and ParseDate, which share a cursor that moves forward as
 * text is used up, and DaysFromCivil turns the date into Unix days. Numbers, durations, stream IDs
 * and RFC 3339 times go to other parsers, whose messages are appended to the error.
 */
#include "cmd/workqtool/tool/parse.h"

#include "common/uuid/uuid.h"
#include "platform/strconv/strconv.h"
#include "platform/strfmt/strfmt.h"

namespace tool {

namespace {

// Days since 1970-01-01. The year is taken to start in March, so a leap day comes last, and is
// split into eras of 400 years with 146097 days each. For 1970-01-01, y becomes 1969, era 4, yoe
// 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at s[*i].
bool Digits(std::string_view s, size_t* i, size_t n, int64_t* out) {
  // A failed read leaves *i and *out as they were, which lets ParseDateTime try the hour again
  // with one digit.
  if (*i + n > s.size()) return false;
  int64_t v = 0;
  for (size_t k = 0; k < n; k++) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

bool ParseDate(std::string_view s, size_t* i, int64_t* y, int64_t* mo, int64_t* d) {
  if (!Digits(s, i, 4, y) || *i >= s.size() || s[(*i)++] != '-') return false;
  if (!Digits(s, i, 2, mo) || *i >= s.size() || s[(*i)++] != '-') return false;
  if (!Digits(s, i, 2, d)) return false;
  // The month is checked first because DaysIn uses it as an index. 2023-02-29 fails here, as 29 is
  // above 28.
  return *mo >= 1 && *mo <= 12 && *d >= 1 && *d <= DaysIn(*y, static_cast<int>(*mo));
}

// Form a (sep 'T') or b (sep ' '): the whole text or nothing.
bool ParseDateTime(std::string_view s, char sep, timeutil::Time* out) {
  size_t i = 0;
  int64_t y, mo, d, h, mi, sec;
  if (!ParseDate(s, &i, &y, &mo, &d)) return false;
  if (i >= s.size() || s[i++] != sep) return false;
  // The hour may have one or two digits.
  if (!Digits(s, &i, 2, &h)) {
    if (!Digits(s, &i, 1, &h)) return false;
  }
  if (i >= s.size() || s[i++] != ':' || !Digits(s, &i, 2, &mi)) return false;
  if (i >= s.size() || s[i++] != ':' || !Digits(s, &i, 2, &sec)) return false;
  if (h > 23 || mi > 59 || sec > 59) return false;
  int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    i++;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // ",5" gives 5 * 100000000 nanoseconds. After nine digits scale is 0, so further digits are
      // accepted and dropped, not rounded.
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return false;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    i++;
    int64_t oh, om;
    if (!Digits(s, &i, 2, &oh) || !Digits(s, &i, 2, &om) || om > 59) return false;
    // Seconds east of UTC, subtracted below: 10:00:00+0200 gives 7200 and so 08:00:00 UTC, and
    // 10:00:00-0130 gives -5400 and so 11:30:00.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    // A time without a zone is refused, not taken as UTC.
    return false;
  }
  if (i != s.size()) return false;
  int64_t unix = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 +
                 sec - offset;
  *out = timeutil::Time::Unix(unix, nanos);
  return true;
}

bool ParseDateOnly(std::string_view s, timeutil::Time* out) {
  size_t i = 0;
  int64_t y, mo, d;
  if (!ParseDate(s, &i, &y, &mo, &d) || i != s.size()) return false;
  *out = timeutil::Time::Unix(DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400, 0);
  return true;
}

}  // namespace

errs::Result<uint16_t> ParsePlacement(std::string_view text) {
  auto v = strconv::ParseInt(text, 10, 16);
  if (!v) return errs::Unexpected(errs::WithCause(fmt::format("invalid placement {}: {}", strfmt::Quote(text), v.error().Text()), v.error()));
  // ParseInt has already limited the value to -32768..32767, so the first cast loses nothing and
  // the second adds 65536 to negative values.
  return static_cast<uint16_t>(static_cast<int16_t>(*v));
}

errs::Result<timeutil::Time> ParseCutoff(std::string_view text, timeutil::Time now) {
  // A leading minus settles the choice: such text is read as a duration and not tried as a date.
  // The duration keeps its sign, so adding it moves back from now.
  if (!text.empty() && text[0] == '-') {
    auto d = timeutil::ParseDuration(text);
    if (!d) {
      return errs::Unexpected(errs::WithCause(
          fmt::format("invalid relative duration {}: {}", strfmt::Quote(text), d.error().Text()), d.error()));
    }
    return now.Add(*d);
  }
  timeutil::Time t;
  if (ParseDateTime(text, 'T', &t) || ParseDateTime(text, ' ', &t) || ParseDateOnly(text, &t)) {
    // 0001-01-01 parses, but it is the zero time and gets the same error as unreadable text.
    if (!t.IsZero()) return t;
  }
  return errs::Unexpected(errs::Newf("could not parse timestamp {}", strfmt::Quote(text)));
}

errs::Result<double> ParseHealthThreshold(std::string_view text) {
  auto v = strconv::ParseFloat(text);
  if (!v) {
    return errs::Unexpected(errs::WithCause(
        fmt::format("could not parse health threshold {}: {}", strfmt::Quote(text), v.error().Text()), v.error()));
  }
  return *v;
}

std::string QuoteRecord(const std::vector<std::string>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += ' ';
    strfmt::AppendQuote(out, fields[i]);
  }
  out += ']';
  return out;
}

errs::Result<workq::RepairJob> ParseImportRecord(const std::vector<std::string>& fields) {
  auto fail = [](std::string_view what, std::string_view field, const errs::Error& cause) {
    return errs::Unexpected(
        errs::WithCause(fmt::format("{} {}: {}", what, strfmt::Quote(field), cause.Text()), cause));
  };
  if (fields.size() != 4 && fields.size() != 5) {
    return errs::Unexpected(errs::Newf("invalid CSV record: {}", QuoteRecord(fields)));
  }
  workq::RepairJob job;
  auto placement = strconv::ParseInt(fields[0], 10, 16);
  if (!placement) return fail("invalid placement", fields[0], placement.error());
  job.Placement = static_cast<uint16_t>(static_cast<int16_t>(*placement));
  auto stream = uuid::FromString(fields[1]);
  if (!stream) return fail("could not parse stream ID", fields[1], stream.error());
  job.ID.StreamID = *stream;
  auto position = strconv::ParseUint(fields[2], 10, 64);
  if (!position) return fail("invalid position", fields[2], position.error());
  job.ID.Position = *position;
  auto health = strconv::ParseFloat(fields[3]);
  if (!health) return fail("invalid segment health", fields[3], health.error());
  job.Health = *health;
  if (fields.size() == 5) {
    auto at = timeutil::ParseRFC3339(fields[4]);
    if (!at) return fail("invalid last attempted at", fields[4], at.error());
    const int64_t s = at->Unix();
    // Times up to 1970-01-01T00:00:00Z become 0, since casting a negative value to unsigned would
    // give a huge one.
    job.LastAttemptedAt = s > 0 ? static_cast<uint64_t>(s) : 0;
  }
  return job;
}

}  // namespace tool
