/*
 * Wire encoding, decoding and text output for event tags. A tag is a key plus a variant holding at
 * most one kind of value, and each kind has its own field number, which Encode and Decode must
 * agree on. Decode handles one pending field per call, so a caller's loop drives it until the
 * input ends. The text form visits the same variant.
 */
#include "occurlog/pb/pb.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace occurlog::pb {
namespace {

// Shortest round-trip digits; plain form for decimal exponents -4 to 5, else d.ddde+XX.
std::string formatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because its exponent decides the layout. 1234.5 gives
  // "1.2345e+03", so the exponent is 3 and the result is "1234.5"; 1000000 gives exponent 6 and
  // stays "1e+06".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  // The exponent is small here, so the fixed form fits easily in buf, whose earlier content was
  // already copied to sci.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

// A null pointer writes nothing and returns false. That is the case for a timestamp tag whose
// pointer was not set.
bool Timestamp::Encode(const Timestamp* ts, minwire::Encoder& e) {
  if (ts == nullptr) return false;
  e.Int64(1, ts->Seconds);
  e.Int32(2, ts->Nanos);
  return true;
}

void Timestamp::Decode(minwire::Decoder& d) {
  d.Int64(1, Seconds);
  d.Int32(2, Nanos);
}

timeutil::Time Timestamp::AsTime() const { return timeutil::Time::Unix(Seconds, Nanos); }

bool Tag::Encode(const Tag* tag, minwire::Encoder& e) {
  if (tag == nullptr) return false;
  e.String(1, tag->Key);
  // An empty variant matches none of the branches, so such a tag is written with its key alone.
  std::visit(
      [&e](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Tag_String_>) {
          e.AlwaysBytes(2, v.String_);
        } else if constexpr (std::is_same_v<T, Tag_Int64>) {
          e.AlwaysInt64(3, v.Int64);
        } else if constexpr (std::is_same_v<T, Tag_Double>) {
          e.AlwaysDouble(4, v.Double);
        } else if constexpr (std::is_same_v<T, Tag_Bytes>) {
          e.AlwaysBytes(5, v.Bytes);
        } else if constexpr (std::is_same_v<T, Tag_Bool>) {
          e.AlwaysBool(6, v.Bool);
        } else if constexpr (std::is_same_v<T, Tag_DurationNs>) {
          e.AlwaysInt64(7, v.DurationNs);
        } else if constexpr (std::is_same_v<T, Tag_Timestamp>) {
          const Timestamp* ts = v.Timestamp.get();
          e.Message(8, [ts](minwire::Encoder& inner) { return Timestamp::Encode(ts, inner); });
        }
      },
      tag->Value);
  return true;
}

void Tag::Decode(minwire::Decoder& d) {
  d.String(1, Key);
  // The variant of the pending field replaces any other; one of the same kind is kept.
  auto as = [this]<class T>() -> T& {
    // Assigning T{} only on a change of kind keeps what an earlier field of the same kind has set.
    // A second timestamp field thus decodes into the existing object.
    if (!std::holds_alternative<T>(Value)) Value = T{};
    return std::get<T>(Value);
  };
  // The field number is checked before as is called, because as would otherwise discard the
  // current value for a kind that is not there.
  switch (d.PendingField()) {
    case 2:
      // The type cannot be deduced from an argument, so the lambda's call operator is named to
      // pass it.
      d.Bytes(2, as.operator()<Tag_String_>().String_);
      break;
    case 3:
      d.Int64(3, as.operator()<Tag_Int64>().Int64);
      break;
    case 4:
      d.Double(4, as.operator()<Tag_Double>().Double);
      break;
    case 5:
      d.Bytes(5, as.operator()<Tag_Bytes>().Bytes);
      break;
    case 6:
      d.Bool(6, as.operator()<Tag_Bool>().Bool);
      break;
    case 7:
      d.Int64(7, as.operator()<Tag_DurationNs>().DurationNs);
      break;
    case 8: {
      auto& v = as.operator()<Tag_Timestamp>();
      d.Message(8, [&v](minwire::Decoder& inner) {
        // Created before the inner loop, so a message without fields still leaves a timestamp and
        // not a null pointer.
        if (!v.Timestamp) v.Timestamp = std::make_unique<Timestamp>();
        inner.Loop([&v](minwire::Decoder& x) { v.Timestamp->Decode(x); });
      });
      break;
    }
    // Other field numbers leave Value as it is.
    default:
      break;
  }
}

// Text for people and logs, not for parsing: an empty variant and an empty string both give "",
// and strings are passed through unescaped.
std::string Tag::ValueString() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, Tag_String_>) {
          return std::string(v.String_.begin(), v.String_.end());
        } else if constexpr (std::is_same_v<T, Tag_Int64>) {
          return std::to_string(v.Int64);
        } else if constexpr (std::is_same_v<T, Tag_Double>) {
          return formatDouble(v.Double);
        } else if constexpr (std::is_same_v<T, Tag_Bytes>) {
          std::string out;
          // Two digits per byte keep leading zeros, so the bytes 10 and 255 become "0aff".
          for (uint8_t c : v.Bytes) out += fmt::format("{:02x}", c);
          return out;
        } else if constexpr (std::is_same_v<T, Tag_Bool>) {
          return v.Bool ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Tag_DurationNs>) {
          return timeutil::FormatDuration(timeutil::Duration(v.DurationNs));
        } else {
          // Only the timestamp kind is left for this branch; a new kind added to the variant would
          // need its own branch above.
          return v.Timestamp ? v.Timestamp->AsTime().String() : "<nil>";
        }
      },
      Value);
}

// A key "n" with the integer 5 gives "n=5"; without a value it gives "n=".
std::string Tag::KVString() const { return Key + "=" + ValueString(); }

}  // namespace occurlog::pb
