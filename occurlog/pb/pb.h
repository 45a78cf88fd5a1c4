// The event library's two messages: Tag, a named and typed value attached to a telemetry event,
// and Timestamp. Both encode and decode themselves on the compact minwire codec.
//
// The namespace is occurlog::pb rather than pb, so these names never meet those of the shared
// network messages (common/pb).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "minwire/decoder.h"
#include "minwire/encoder.h"
#include "platform/timeutil/timeutil.h"

namespace occurlog::pb {

struct Timestamp {
  int64_t Seconds = 0;  // since 1970-01-01 00:00:00 UTC
  int32_t Nanos = 0;    // any value is accepted; AsTime carries whole seconds over

  // Writes fields 1 and 2, each left out when zero. A null message writes nothing.
  static bool Encode(const Timestamp* ts, minwire::Encoder& e);
  void Decode(minwire::Decoder& d);
  timeutil::Time AsTime() const;
};

// The variants of a tag's value; a tag holds at most one.
struct Tag_String_ {
  std::vector<uint8_t> String_;  // text, held as bytes
};
struct Tag_Int64 {
  int64_t Int64 = 0;
};
struct Tag_Double {
  double Double = 0;
};
struct Tag_Bytes {
  std::vector<uint8_t> Bytes;
};
struct Tag_Bool {
  bool Bool = false;
};
struct Tag_DurationNs {
  int64_t DurationNs = 0;
};
struct Tag_Timestamp {
  std::unique_ptr<pb::Timestamp> Timestamp;  // may be null
};

struct Tag {
  std::string Key;
  std::variant<std::monostate, Tag_String_, Tag_Int64, Tag_Double, Tag_Bytes, Tag_Bool, Tag_DurationNs, Tag_Timestamp> Value;

  // Field 1 (left out when empty), then the variant in its always form. A null tag writes
  // nothing and gives false.
  static bool Encode(const Tag* tag, minwire::Encoder& e);
  void Decode(minwire::Decoder& d);
  // The value as text (empty for no value).
  std::string ValueString() const;
  // "key=value".
  std::string KVString() const;
};

}  // namespace occurlog::pb
