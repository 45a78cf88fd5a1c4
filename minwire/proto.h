// The protobuf decoding and encoding rules shared by the generated-style message packages (job
// queue protocol, shared network messages): one pass over the input, fields the schema does not
// declare retained in arrival order, and the failure texts peers see ("unexpected EOF",
// "proto: can't skip unknown wire type %d", the timestamp range texts).
//
// Encoding is two-pass: a message computes its size first (caching the sizes of its
// sub-messages), the caller reserves the output once, and the message writes itself through a
// raw pointer into the reserved bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "minwire/wire.h"
#include "platform/errs/errs.h"
#include "platform/timeutil/timeutil.h"

namespace minwire {

using Bytes = std::vector<uint8_t>;

// The failure of truncated or over-long input.
errs::Error ErrUnexpectedEOF();
// A field to skip with wire type 4, 6 or 7.
errs::Error ErrCantSkip(int wire_type);
// A group whose end-group key does not match it.
errs::Error ErrInvalidWireFormat();

// Timestamps: seconds since the Unix epoch and nanoseconds, valid from 0001-01-01 to
// 9999-12-31T23:59:59.999999999Z.
inline constexpr int64_t kMinTimestampSeconds = -62135596800;
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;
// The range check of a timestamp, in its fixed order; no error for a valid one.
errs::Error CheckTimestamp(int64_t seconds, int64_t nanos);

// Reads one message's fields in order. Usage:
//   Reader r(in);
//   while (r.Next()) {
//     switch (r.Key()) {
//       case Key(1, kBytesType): r.ReadBytes(x); break;
//       default: r.Retain(unknown);
//     }
//   }
//   return r.Err();
// Every Read* consumes the field whose key Next read; on failure the reader stops and Err holds
// the failure.
class Reader {
 public:
  explicit Reader(Span in) : in_(in) {}

  // Reads the next key; false at the end of input or after a failure.
  bool Next() {
    if (in_.empty()) return false;
    if (in_[0] < 0x80) {  // one-byte keys: every field below 16
      key_ = in_[0];
      in_ = in_.subspan(1);
      return true;
    }
    return nextSlow();
  }
  uint64_t Key() const { return key_; }
  WireType Wire() const { return static_cast<WireType>(key_ & 7); }
  uint64_t FieldNum() const { return key_ >> 3; }
  bool Ok() const { return !err_; }
  const errs::Error& Err() const { return err_; }
  void Fail(errs::Error err) {
    if (!err_) err_ = std::move(err);
    in_ = {};
  }

  // Scalars (the wire type was matched by the caller's key).
  void ReadUint64(uint64_t& v) { uint64_t x; if (varint(x)) v = x; }
  void ReadInt64(int64_t& v) { uint64_t x; if (varint(x)) v = static_cast<int64_t>(x); }
  void ReadInt32(int32_t& v) { uint64_t x; if (varint(x)) v = static_cast<int32_t>(x); }
  void ReadUint32(uint32_t& v) { uint64_t x; if (varint(x)) v = static_cast<uint32_t>(x); }
  void ReadBool(bool& v) { uint64_t x; if (varint(x)) v = x != 0; }
  void ReadDouble(double& v) { uint64_t x; if (fixed64(x)) v = std::bit_cast<double>(x); }
  void ReadFixed64(uint64_t& v) { uint64_t x; if (fixed64(x)) v = x; }
  void ReadFixed32(uint32_t& v) {
    if (in_.size() < 4) return eof();
    v = ConsumeFixed32(in_).value;
    in_ = in_.subspan(4);
  }
  // Copies the value out of the input.
  void ReadBytes(Bytes& v) { Span s; if (bytes(s)) v.assign(s.begin(), s.end()); }
  void ReadString(std::string& v) {
    Span s;
    if (bytes(s)) v.assign(reinterpret_cast<const char*>(s.data()), s.size());
  }
  // A text field: as ReadString, and a value that is not valid UTF-8 is noted under `field`
  // (its full name, a literal) while decoding goes on.
  void ReadUTF8String(std::string& v, const char* field);
  // A view of a length-delimited value, valid as long as the input; for nested messages.
  bool ReadView(Span& v) { return bytes(v); }

  // The first text field, in the order the input holds them, that was not valid UTF-8; the
  // decoder reports it once the whole message has been read. nullptr: none.
  void NoteInvalidUTF8(const char* field) {
    if (invalid_utf8_ == nullptr) invalid_utf8_ = field;
  }
  const char* InvalidUTF8() const { return invalid_utf8_; }

  // One element of a packed-capable list: a varint occurrence appends one, a length-delimited
  // one appends every varint it holds.
  template <class T>
  void ReadPackedVarint(std::vector<T>& v) {
    if (Wire() == kVarintType) {
      uint64_t x;
      if (varint(x)) v.push_back(convert<T>(x));
      return;
    }
    Span run;
    if (!bytes(run)) return;
    while (!run.empty()) {
      VarintResult r = ConsumeVarint(run);
      if (r.n < 0) return eof();
      v.push_back(convert<T>(r.value));
      run = run.subspan(static_cast<size_t>(r.n));
    }
  }

  // A timestamp field: decodes the nested timestamp, checks its range and stores the time.
  void ReadTime(timeutil::Time& t);
  void ReadOptionalTime(std::optional<timeutil::Time>& t) {
    timeutil::Time v;
    ReadTime(v);
    if (Ok()) t = v;
  }

  // Skips the current field and appends its key (as a minimal varint) and raw value to `out`.
  void Retain(Bytes& out);
  // Skips the current field and drops it.
  void Skip();
  // How many of the remaining fields carry `key`, counted by a pass over a copy of the reader
  // (up to the first malformed field); lets lists reserve their room once.
  size_t CountKey(uint64_t key) const;

 private:
  template <class T>
  static T convert(uint64_t x) {
    if constexpr (std::is_same_v<T, bool>) {
      return x != 0;
    } else {
      return static_cast<T>(x);
    }
  }
  void eof() { Fail(ErrUnexpectedEOF()); }
  bool nextSlow();
  bool varint(uint64_t& out) {
    if (!in_.empty() && in_[0] < 0x80) {
      out = in_[0];
      in_ = in_.subspan(1);
      return true;
    }
    VarintResult r = ConsumeVarint(in_);
    if (r.n < 0) {
      eof();
      return false;
    }
    out = r.value;
    in_ = in_.subspan(static_cast<size_t>(r.n));
    return true;
  }
  bool fixed64(uint64_t& out) {
    if (in_.size() < 8) {
      eof();
      return false;
    }
    out = ConsumeFixed64(in_).value;
    in_ = in_.subspan(8);
    return true;
  }
  bool bytes(Span& out) {
    BytesResult r = ConsumeBytes(in_);
    if (r.n < 0) {
      eof();
      return false;
    }
    out = r.value;
    in_ = in_.subspan(static_cast<size_t>(r.n));
    return true;
  }
  // The length of the current field's value, or a failure.
  bool measure(size_t& n);

  Span in_;
  uint64_t key_ = 0;
  errs::Error err_;
  const char* invalid_utf8_ = nullptr;
};

inline constexpr uint64_t Key(uint32_t field, WireType wt) { return (static_cast<uint64_t>(field) << 3) | (wt & 7); }

// --- sizes ---

inline size_t SizeOfVarintField(size_t tag_size, uint64_t v) { return tag_size + SizeVarint(v); }
inline size_t SizeOfInt32(int32_t v) { return SizeVarint(static_cast<uint64_t>(static_cast<int64_t>(v))); }
inline size_t SizeOfLengthDelimited(size_t tag_size, size_t len) { return tag_size + SizeVarint(len) + len; }

// The body of the timestamp of `t` (seconds and nanos, zeros left out), or 0 with `err` set
// when `t` lies outside the timestamp range.
size_t TimestampBodySize(const timeutil::Time& t, errs::Error& err);

// --- raw writers into reserved bytes ---

inline uint8_t* WriteVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}
inline uint8_t* WriteKey(uint8_t* p, uint32_t field, WireType wt) { return WriteVarint(p, Key(field, wt)); }
inline uint8_t* WriteFixed64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}
inline uint8_t* WriteRaw(uint8_t* p, Span v) {
  if (!v.empty()) std::memcpy(p, v.data(), v.size());
  return p + v.size();
}
inline uint8_t* WriteLengthDelimited(uint8_t* p, Span v) {
  p = WriteVarint(p, v.size());
  return WriteRaw(p, v);
}
// The timestamp body of `t`, which must be in range.
uint8_t* WriteTimestampBody(uint8_t* p, const timeutil::Time& t);

// Reserves `size` bytes at the end of `buf` and returns where they begin.
inline uint8_t* Grow(Bytes& buf, size_t size) {
  size_t old = buf.size();
  buf.resize(old + size);
  return buf.data() + old;
}

}  // namespace minwire

namespace minwire {

// The operations every generated-style message offers; the RPC encodings reach messages
// through it.
class ProtoMessage {
 public:
  virtual ~ProtoMessage() = default;
  // The full protobuf name ("workqueue.RepairJob"), or empty for unregistered messages.
  virtual std::string_view FullName() const = 0;
  // Every field back to its zero value; retained bytes dropped.
  virtual void Reset() = 0;
  // The number of bytes encoding produces now (invalid times count as written).
  virtual size_t ByteSize() const = 0;
  // Appends the encoding to `buf`; on failure `buf` is unchanged.
  virtual errs::Error MarshalAppend(Bytes& buf) const = 0;
  // Decodes `data`, adding to what the message holds. Copies everything it keeps.
  virtual errs::Error UnmarshalMerge(Span data) = 0;
  // Drops the retained bytes, also of sub-messages.
  virtual void DiscardUnknown() = 0;
  // The compact one-line text form.
  virtual std::string String() const = 0;

  // The protobuf JSON mapping: lower-camel-case names, zero fields left out, no indentation.
  // Messages without a JSON form report that as an error.
  virtual errs::Result<std::string> JSONMarshal() const;
  // Resets the message and reads the JSON mapping (lower-camel-case or schema names).
  virtual errs::Error JSONUnmarshal(std::string_view json);

  // Reset, then decode.
  errs::Error Unmarshal(Span data) {
    Reset();
    return UnmarshalMerge(data);
  }
  errs::Result<Bytes> Marshal() const {
    Bytes out;
    if (errs::Error err = MarshalAppend(out)) return errs::Unexpected(err);
    return out;
  }
};

// Helpers of the text form.
void TextBytes(std::string& out, Span v);
void TextDouble(std::string& out, double v);
void TextTime(std::string& out, const timeutil::Time& t);

}  // namespace minwire

namespace minwire {

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool ValidUTF8(std::string_view s);
// "proto: field \"<name>\" contains invalid UTF-8".
errs::Error ErrInvalidUTF8(std::string_view field_name);

}  // namespace minwire
