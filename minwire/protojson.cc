/*
 * Converts single field values between C++ and nlohmann JSON. The From functions report no
 * failure; the To functions check the JSON kind first, write through `out`, and return an empty
 * Error on success or InvalidField naming the field. The integer readers share toInteger and
 * differ only in target type. ParseObject handles whole texts and turns the parser's exceptions
 * into an error value, so a caller reaches the field readers only with a JSON object.
 */
#include "minwire/protojson.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/baseenc/baseenc.h"

namespace minwire::json {

Json FromBytes(const Bytes& b) { return baseenc::Base64Encode(b); }

Json FromDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

Json FromTime(const timeutil::Time& t) {
  std::string s = t.FormatRFC3339();
  s.pop_back();  // the "Z"
  int32_t ns = t.Nanosecond();
  if (ns != 0) {
    // The shortest of three widths that loses nothing is picked: 5000000 ns gives .005, 1500000
    // gives .001500 and 1500 gives .000001500.
    if (ns % 1000000 == 0) {
      s += fmt::format(".{:03d}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      s += fmt::format(".{:06d}", ns / 1000);
    } else {
      s += fmt::format(".{:09d}", ns);
    }
  }
  return s + "Z";
}

errs::Error InvalidField(std::string_view field) { return errs::Newf("json: invalid value for field {}", field); }
errs::Error UnknownField(std::string_view field) { return errs::Newf("json: unknown field \"{}\"", field); }

errs::Error ToBytes(const Json& j, std::string_view field, Bytes& out) {
  if (!j.is_string()) return InvalidField(field);
  std::string s = j.get<std::string>();
  // Both alphabets, with or without padding.
  for (char& c : s) {
    // Rewriting the URL-safe letters lets one standard decoder serve both forms: "-_8" becomes
    // "+/8=" and decodes to the bytes fb ff.
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  auto b = baseenc::Base64Decode(s);
  if (!b) return InvalidField(field);
  out = std::move(*b);
  return {};
}

errs::Error ToDouble(const Json& j, std::string_view field, double& out) {
  if (j.is_number()) {
    out = j.get<double>();
    return {};
  }
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    if (s == "NaN") {
      out = std::numeric_limits<double>::quiet_NaN();
    } else if (s == "Infinity") {
      out = std::numeric_limits<double>::infinity();
    } else if (s == "-Infinity") {
      out = -std::numeric_limits<double>::infinity();
    } else {
      try {
        size_t used = 0;
        out = std::stod(s, &used);
        // stod stops at the first character it cannot use, so "1.5x" reads as 1.5 with 3 of 4
        // characters used and is refused.
        if (used != s.size()) return InvalidField(field);
      } catch (...) {
        return InvalidField(field);
      }
    }
    return {};
  }
  return InvalidField(field);
}

errs::Error ToTime(const Json& j, std::string_view field, timeutil::Time& out) {
  if (!j.is_string()) return InvalidField(field);
  auto t = timeutil::ParseRFC3339(j.get<std::string>());
  if (!t) return InvalidField(field);
  if (CheckTimestamp(t->Unix(), t->Nanosecond())) return InvalidField(field);
  out = *t;
  return {};
}

namespace {

template <class T>
errs::Error toInteger(const Json& j, std::string_view field, T& out) {
  if (j.is_number_integer() || j.is_number_unsigned()) {
    // The parser stores integers without a minus sign as unsigned and negative ones as signed, so
    // each kind has its own range check; 2147483648 for an int32_t fails here. A number such as
    // 1.5 is neither kind and reaches the last refusal.
    if (j.is_number_unsigned()) {
      uint64_t v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return InvalidField(field);
      out = static_cast<T>(v);
    } else {
      int64_t v = j.get<int64_t>();
      // The v > 0 test guards the unsigned comparison: -1 cast to uint64_t would look like
      // 18446744073709551615 and be refused for a signed target.
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return InvalidField(field);
      }
      out = static_cast<T>(v);
    }
    return {};
  }
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    if (s.empty()) return InvalidField(field);
    try {
      size_t used = 0;
      if constexpr (std::is_signed_v<T>) {
        long long v = std::stoll(s, &used);
        if (used != s.size() || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
          return InvalidField(field);
        }
        out = static_cast<T>(v);
      } else {
        // stoull accepts "-1" and wraps it to 18446744073709551615, so a leading minus is turned
        // away before the call.
        if (s[0] == '-') return InvalidField(field);
        unsigned long long v = std::stoull(s, &used);
        if (used != s.size() || v > std::numeric_limits<T>::max()) return InvalidField(field);
        out = static_cast<T>(v);
      }
    } catch (...) {
      return InvalidField(field);
    }
    return {};
  }
  return InvalidField(field);
}

}  // namespace

errs::Error ToInt64(const Json& j, std::string_view field, int64_t& out) { return toInteger(j, field, out); }
errs::Error ToUint64(const Json& j, std::string_view field, uint64_t& out) { return toInteger(j, field, out); }
errs::Error ToInt32(const Json& j, std::string_view field, int32_t& out) { return toInteger(j, field, out); }

errs::Error ToBool(const Json& j, std::string_view field, bool& out) {
  if (!j.is_boolean()) return InvalidField(field);
  out = j.get<bool>();
  return {};
}

errs::Result<Json> ParseObject(std::string_view text) {
  try {
    Json j = Json::parse(text);
    if (!j.is_object()) return errs::Unexpected(errs::New("json: not an object"));
    return j;
  } catch (const std::exception& e) {
    return errs::Unexpected(errs::Newf("json: {}", e.what()));
  }
}

}  // namespace minwire::json
