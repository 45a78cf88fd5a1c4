// Decoder: reads one protobuf message from a span in a pull loop.
//
// A message supplies a decode operation that calls one method per declared field; a method acts
// only when its field is the pending one (the field whose tag was read last), consumes it and
// reads the next tag. Loop calls the operation until the message ends and skips every field no
// method took. Nested messages save the reading state on a stack.
//
// Unlike a view-returning decoder, byte strings are copied out of the input, so the input may be
// reused as soon as decoding returns. Tags with a field number above 2^29 - 1 are refused like
// any other unreadable tag.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "minwire/wire.h"
#include "platform/errs/errs.h"

namespace minwire {

// The recorded failure: "failed while parsing <field>: <message>".
struct ParseError {
  FieldNumber field;
  std::string message;
  std::string Text() const;
};

class Decoder {
 public:
  explicit Decoder(Span input) { cur_.buffer = input; }

  // Reads the current message to its end with `decode`, a callable taking Decoder&.
  template <class F>
  void Loop(F&& decode) {
    if (!init_) {
      nextField(0);
      init_ = true;
    }
    for (;;) {
      const size_t before = cur_.buffer.size();
      decode(*this);
      if (!FieldNumber(cur_.pending_field).IsValid()) return;
      if (cur_.buffer.size() == before) {
        nextField(ConsumeFieldValue(cur_.pending_field, cur_.pending_wire, cur_.buffer));
      }
    }
  }

  FieldNumber PendingField() const { return cur_.pending_field; }
  // The failure recorded last, or no error.
  errs::Error Err() const;
  bool Failed() const { return has_err_; }
  const ParseError& LastError() const { return err_; }
  // Records a failure and stops the current message.
  void Fail(FieldNumber field, std::string_view message);

  void Bool(FieldNumber n, bool& v) { if (expect(n, kVarintType, "Varint")) { uint64_t x; if (varint(n, x)) v = x == 1; } }
  void Int32(FieldNumber n, int32_t& v) { if (expect(n, kVarintType, "Varint")) { uint64_t x; if (varint(n, x)) v = static_cast<int32_t>(x); } }
  void Int64(FieldNumber n, int64_t& v) { if (expect(n, kVarintType, "Varint")) { uint64_t x; if (varint(n, x)) v = static_cast<int64_t>(x); } }
  void Uint32(FieldNumber n, uint32_t& v) { if (expect(n, kVarintType, "Varint")) { uint64_t x; if (varint(n, x)) v = static_cast<uint32_t>(x); } }
  void Uint64(FieldNumber n, uint64_t& v) { if (expect(n, kVarintType, "Varint")) { uint64_t x; if (varint(n, x)) v = x; } }
  void Sint32(FieldNumber n, int32_t& v) { if (expect(n, kVarintType, "Varint")) { uint64_t x; if (varint(n, x)) v = decodeZigZag32(x); } }
  void Sint64(FieldNumber n, int64_t& v) { if (expect(n, kVarintType, "Varint")) { uint64_t x; if (varint(n, x)) v = DecodeZigZag(x); } }
  void Fixed32(FieldNumber n, uint32_t& v) { if (expect(n, kFixed32Type, "Fixed32")) { uint32_t x; if (fixed32(n, x)) v = x; } }
  void Fixed64(FieldNumber n, uint64_t& v) { if (expect(n, kFixed64Type, "Fixed64")) { uint64_t x; if (fixed64(n, x)) v = x; } }
  void Sfixed32(FieldNumber n, int32_t& v) { if (expect(n, kFixed32Type, "Fixed32")) { uint32_t x; if (fixed32(n, x)) v = static_cast<int32_t>(x); } }
  void Sfixed64(FieldNumber n, int64_t& v) { if (expect(n, kFixed64Type, "Fixed64")) { uint64_t x; if (fixed64(n, x)) v = static_cast<int64_t>(x); } }
  void Float(FieldNumber n, float& v) { if (expect(n, kFixed32Type, "Fixed32")) { uint32_t x; if (fixed32(n, x)) v = std::bit_cast<float>(x); } }
  void Double(FieldNumber n, double& v) { if (expect(n, kFixed64Type, "Fixed64")) { uint64_t x; if (fixed64(n, x)) v = std::bit_cast<double>(x); } }
  void String(FieldNumber n, std::string& v);
  void Bytes(FieldNumber n, std::vector<uint8_t>& v);

  void RepeatedBool(FieldNumber n, std::vector<bool>& v) { repeatedVarint(n, [&](uint64_t x) { v.push_back(x == 1); }); }
  void RepeatedInt32(FieldNumber n, std::vector<int32_t>& v) { repeatedVarint(n, [&](uint64_t x) { v.push_back(static_cast<int32_t>(x)); }); }
  void RepeatedInt64(FieldNumber n, std::vector<int64_t>& v) { repeatedVarint(n, [&](uint64_t x) { v.push_back(static_cast<int64_t>(x)); }); }
  void RepeatedUint32(FieldNumber n, std::vector<uint32_t>& v) { repeatedVarint(n, [&](uint64_t x) { v.push_back(static_cast<uint32_t>(x)); }); }
  void RepeatedUint64(FieldNumber n, std::vector<uint64_t>& v) { repeatedVarint(n, [&](uint64_t x) { v.push_back(x); }); }
  void RepeatedSint32(FieldNumber n, std::vector<int32_t>& v) { repeatedVarint(n, [&](uint64_t x) { v.push_back(decodeZigZag32(x)); }); }
  void RepeatedSint64(FieldNumber n, std::vector<int64_t>& v) { repeatedVarint(n, [&](uint64_t x) { v.push_back(DecodeZigZag(x)); }); }
  void RepeatedFixed32(FieldNumber n, std::vector<uint32_t>& v) { repeatedFixed32(n, [&](uint32_t x) { v.push_back(x); }); }
  void RepeatedSfixed32(FieldNumber n, std::vector<int32_t>& v) { repeatedFixed32(n, [&](uint32_t x) { v.push_back(static_cast<int32_t>(x)); }); }
  void RepeatedFloat(FieldNumber n, std::vector<float>& v) { repeatedFixed32(n, [&](uint32_t x) { v.push_back(std::bit_cast<float>(x)); }); }
  void RepeatedFixed64(FieldNumber n, std::vector<uint64_t>& v) { repeatedFixed64(n, [&](uint64_t x) { v.push_back(x); }); }
  void RepeatedSfixed64(FieldNumber n, std::vector<int64_t>& v) { repeatedFixed64(n, [&](uint64_t x) { v.push_back(static_cast<int64_t>(x)); }); }
  void RepeatedDouble(FieldNumber n, std::vector<double>& v) { repeatedFixed64(n, [&](uint64_t x) { v.push_back(std::bit_cast<double>(x)); }); }
  void RepeatedString(FieldNumber n, std::vector<std::string>& v);
  void RepeatedBytes(FieldNumber n, std::vector<std::vector<uint8_t>>& v);

  // One nested message, read by `decode` (a callable taking Decoder&).
  template <class F>
  void Message(FieldNumber n, F&& decode) {
    if (cur_.pending_field != n) return;
    if (cur_.pending_wire != kBytesType) {
      fail(n, "expected wire type Bytes");
      return;
    }
    nested([&] { Loop(decode); });
  }
  template <class F>
  void PresentMessage(FieldNumber n, F&& decode) {
    Message(n, std::forward<F>(decode));
  }
  // Runs `element` (a callable taking Decoder&) once per occurrence, positioned inside it; the
  // element operation makes the element, runs Loop over it and stores it.
  template <class F>
  void RepeatedMessage(FieldNumber n, F&& element) {
    while (cur_.pending_field == n) {
      if (cur_.pending_wire != kBytesType) {
        fail(n, "expected wire type Bytes");
        return;
      }
      nested([&] { element(*this); });
    }
  }
  // Enum values, packed or not; `sink` takes each as int32_t.
  template <class F>
  void RepeatedEnum(FieldNumber n, F&& sink) {
    repeatedVarint(n, [&](uint64_t x) { sink(static_cast<int32_t>(x)); });
  }

  // Appends, in wire form, the fields the message does not declare: bit f of `declared` marks
  // field f (below 64) as declared.
  void UnrecognizedFields(uint64_t declared, std::vector<uint8_t>& out);

 private:
  struct State {
    int32_t pending_field = 0;
    WireType pending_wire = 0;
    Span buffer;
  };

  void fail(FieldNumber field, std::string_view message) { Fail(field, message); }
  void nextField(int n);
  bool expect(FieldNumber n, WireType want, const char* kind);
  bool varint(FieldNumber n, uint64_t& out);
  bool fixed32(FieldNumber n, uint32_t& out);
  bool fixed64(FieldNumber n, uint64_t& out);

  // Enters the pending length-delimited field, runs `body` over its bytes, and leaves it. A
  // truncated field runs `body` over an empty span and then fails the advance.
  template <class F>
  void nested(F&& body) {
    BytesResult r = ConsumeBytes(cur_.buffer);
    stack_.push_back(cur_);
    cur_ = State{0, 0, r.n < 0 ? Span{} : r.value};
    nextField(0);
    body();
    pop();
    nextField(r.n);
  }
  void pop();

  template <class F>
  void repeatedVarint(FieldNumber n, F&& add) {
    while (cur_.pending_field == n) {
      if (cur_.pending_wire == kVarintType) {
        VarintResult r = ConsumeVarint(cur_.buffer);
        if (r.n < 0) return fail(n, "unable to parse Varint");
        add(r.value);
        nextField(r.n);
      } else if (cur_.pending_wire == kBytesType) {
        BytesResult run = ConsumeBytes(cur_.buffer);
        if (run.n < 0) return nextField(-1);
        Span rest = run.value;
        while (!rest.empty()) {
          VarintResult r = ConsumeVarint(rest);
          if (r.n < 0) return fail(n, "unable to parse Varint");
          add(r.value);
          rest = rest.subspan(static_cast<size_t>(r.n));
        }
        nextField(run.n);
      } else {
        return fail(n, "expected wire type Varint");
      }
    }
  }
  template <class F>
  void repeatedFixed32(FieldNumber n, F&& add) {
    repeatedFixed<4>(n, kFixed32Type, "Fixed32", [&](Span b) { add(ConsumeFixed32(b).value); });
  }
  template <class F>
  void repeatedFixed64(FieldNumber n, F&& add) {
    repeatedFixed<8>(n, kFixed64Type, "Fixed64", [&](Span b) { add(ConsumeFixed64(b).value); });
  }
  template <size_t W, class F>
  void repeatedFixed(FieldNumber n, WireType own, const char* kind, F&& add) {
    while (cur_.pending_field == n) {
      if (cur_.pending_wire == own) {
        if (cur_.buffer.size() < W) return fail(n, std::string("unable to parse ") + kind);
        add(cur_.buffer);
        nextField(static_cast<int>(W));
      } else if (cur_.pending_wire == kBytesType) {
        BytesResult run = ConsumeBytes(cur_.buffer);
        if (run.n < 0) return nextField(-1);
        Span rest = run.value;
        while (!rest.empty()) {
          if (rest.size() < W) return fail(n, std::string("unable to parse ") + kind);
          add(rest);
          rest = rest.subspan(W);
        }
        nextField(run.n);
      } else {
        return fail(n, std::string("expected wire type ") + kind);
      }
    }
  }

  State cur_;
  std::vector<State> stack_;
  bool init_ = false;
  bool has_err_ = false;
  ParseError err_;
};

}  // namespace minwire
