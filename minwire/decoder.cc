/*
 * Moves a decoder through its input one field at a time. The shared state is cur_: the pending
 * field, its wire type and the bytes that start at its value. A field method checks the pending
 * field, reads the value, stores it and calls nextField, which drops the value and reads the
 * following tag. A pending field of -1 means failure and -2 a normal end; neither matches a valid
 * field number, so the field methods do nothing and Loop returns.
 */
#include "minwire/decoder.h"

#include <fmt/format.h>

namespace minwire {

std::string ParseError::Text() const { return fmt::format("failed while parsing {}: {}", field.value, message); }

errs::Error Decoder::Err() const {
  if (!has_err_) return {};
  return errs::New(err_.Text());
}

void Decoder::Fail(FieldNumber field, std::string_view message) {
  cur_.pending_field = -1;
  // Stays set when pop restores an outer message, so a nested failure is still reported at the
  // end. A later failure replaces the field and text.
  has_err_ = true;
  err_.field = field;
  err_.message.assign(message);
}

void Decoder::nextField(int n) {
  // Callers may pass the negative length of a failed read straight in. The sign is tested first
  // because the cast would turn it into a huge size.
  if (n < 0 || static_cast<size_t>(n) > cur_.buffer.size()) {
    fail(0, "advance outside buffer");
    return;
  }
  cur_.buffer = cur_.buffer.subspan(static_cast<size_t>(n));
  if (cur_.buffer.empty()) {
    cur_.pending_field = -2;
    return;
  }
  TagResult tag = ConsumeTag(cur_.buffer);
  if (tag.n < 0 || !tag.num.IsValid()) {
    fail(0, "failed to parse");
    return;
  }
  cur_.buffer = cur_.buffer.subspan(static_cast<size_t>(tag.n));
  cur_.pending_field = tag.num;
  cur_.pending_wire = tag.typ;
}

void Decoder::pop() {
  if (stack_.empty()) {
    fail(0, "stack mangled");
    return;
  }
  cur_ = stack_.back();
  stack_.pop_back();
}

// Another field pending is normal and returns false quietly; only the right field with the wrong
// wire type is a failure.
bool Decoder::expect(FieldNumber n, WireType want, const char* kind) {
  if (cur_.pending_field != n) return false;
  if (cur_.pending_wire != want) {
    fail(n, std::string("expected wire type ") + kind);
    return false;
  }
  return true;
}

bool Decoder::varint(FieldNumber n, uint64_t& out) {
  VarintResult r = ConsumeVarint(cur_.buffer);
  if (r.n < 0) {
    fail(n, "unable to parse Varint");
    return false;
  }
  out = r.value;
  // The value is already stored, so a bad tag after it records a failure but does not undo it.
  nextField(r.n);
  return true;
}

bool Decoder::fixed32(FieldNumber n, uint32_t& out) {
  Fixed32Result r = ConsumeFixed32(cur_.buffer);
  if (r.n < 0) {
    fail(n, "unable to parse Fixed32");
    return false;
  }
  out = r.value;
  nextField(r.n);
  return true;
}

bool Decoder::fixed64(FieldNumber n, uint64_t& out) {
  Fixed64Result r = ConsumeFixed64(cur_.buffer);
  if (r.n < 0) {
    fail(n, "unable to parse Fixed64");
    return false;
  }
  out = r.value;
  nextField(r.n);
  return true;
}

void Decoder::String(FieldNumber n, std::string& v) {
  if (!expect(n, kBytesType, "Bytes")) return;
  StringResult r = ConsumeString(cur_.buffer);
  if (r.n < 0) return fail(n, "unable to parse String");
  v.assign(r.value);
  nextField(r.n);
}

void Decoder::Bytes(FieldNumber n, std::vector<uint8_t>& v) {
  if (!expect(n, kBytesType, "Bytes")) return;
  BytesResult r = ConsumeBytes(cur_.buffer);
  if (r.n < 0) return fail(n, "unable to parse Bytes");
  v.assign(r.value.begin(), r.value.end());
  nextField(r.n);
}

void Decoder::RepeatedString(FieldNumber n, std::vector<std::string>& v) {
  // Takes consecutive occurrences in one call. A failure or the end changes pending_field, which
  // also ends the loop.
  while (cur_.pending_field == n) {
    if (cur_.pending_wire != kBytesType) return fail(n, "expected wire type Bytes");
    StringResult r = ConsumeString(cur_.buffer);
    if (r.n < 0) return fail(n, "unable to parse String");
    v.emplace_back(r.value);
    nextField(r.n);
  }
}

void Decoder::RepeatedBytes(FieldNumber n, std::vector<std::vector<uint8_t>>& v) {
  while (cur_.pending_field == n) {
    if (cur_.pending_wire != kBytesType) return fail(n, "expected wire type Bytes");
    BytesResult r = ConsumeBytes(cur_.buffer);
    if (r.n < 0) return fail(n, "unable to parse Bytes");
    v.emplace_back(r.value.begin(), r.value.end());
    nextField(r.n);
  }
}

void Decoder::UnrecognizedFields(uint64_t declared, std::vector<uint8_t>& out) {
  while (cur_.pending_field >= 0) {
    const int32_t f = cur_.pending_field;
    // Stops at a declared field so that the next pass can give it to its method. The test against
    // 64 also keeps the shift within the width of the mask.
    if (f < 64 && ((declared >> f) & 1) != 0) return;
    int n = ConsumeFieldValue(f, cur_.pending_wire, cur_.buffer);
    if (n < 0) return fail(0, "advance outside buffer");
    // nextField has already dropped the tag from the buffer, so it is rebuilt: field 5 with type 2
    // gives 0x2a.
    AppendVarint(out, (static_cast<uint64_t>(f) << 3) | static_cast<uint64_t>(cur_.pending_wire & 7));
    out.insert(out.end(), cur_.buffer.begin(), cur_.buffer.begin() + n);
    nextField(n);
  }
}

}  // namespace minwire
