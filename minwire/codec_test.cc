// Encoder and decoder against hand-made byte vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "minwire/decoder.h"
#include "minwire/encoder.h"

namespace minwire {
namespace {

// Takes ints so that numbers and characters such as 'a' can be mixed in one list; each is cut to
// its low byte.
Buffer B(std::initializer_list<int> v) {
  Buffer b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}
// The first buffer is taken by value, so the caller's copy stays as it was and calls can be
// nested.
Buffer Cat(Buffer a, const Buffer& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Ones(9) followed by 0x01 is the varint of -1 widened to 64 bits: nine bytes carry 63 set bits
// and the last byte carries the final one.
Buffer Ones(int n) { return Buffer(static_cast<size_t>(n), 0xff); }

template <class F>
Buffer Enc(F f) {
  Encoder e;
  f(e);
  return e.Take();
}

// Plain methods leave out zero values and the Always forms write them. Negative zero counts as
// zero for Float, but AlwaysFloat keeps its sign bit, the 0x80 in the last little-endian byte. The
// first byte is field number times 8 plus wire type, so field 1 gives 0x08 as a varint, 0x09 as
// fixed64 and 0x0d as fixed32. Sint32 uses zigzag, which maps -1 to 1 and 1 to 2.
TEST(Encoder, Scalars) {
  struct Case {
    const char* name;
    Buffer got;
    Buffer want;
  } cases[] = {
      {"int32 -1", Enc([](Encoder& e) { e.Int32(1, -1); }), Cat(B({0x08}), Cat(Ones(9), B({0x01})))},
      {"int32 0", Enc([](Encoder& e) { e.Int32(1, 0); }), {}},
      {"always int32 0", Enc([](Encoder& e) { e.AlwaysInt32(1, 0); }), B({0x08, 0x00})},
      {"sint32 -1", Enc([](Encoder& e) { e.Sint32(1, -1); }), B({0x08, 0x01})},
      {"sint32 1", Enc([](Encoder& e) { e.Sint32(1, 1); }), B({0x08, 0x02})},
      {"sfixed32 -1", Enc([](Encoder& e) { e.Sfixed32(1, -1); }), B({0x0d, 0xff, 0xff, 0xff, 0xff})},
      {"float -0", Enc([](Encoder& e) { e.Float(1, -0.0f); }), {}},
      {"always float -0", Enc([](Encoder& e) { e.AlwaysFloat(1, -0.0f); }), B({0x0d, 0, 0, 0, 0x80})},
      {"double nan", Enc([](Encoder& e) { e.Double(1, std::numeric_limits<double>::quiet_NaN()); }),
       B({0x09, 0, 0, 0, 0, 0, 0, 0xf8, 0x7f})},
      {"uint32 max", Enc([](Encoder& e) { e.Uint32(2, 0xffffffffu); }), B({0x10, 0xff, 0xff, 0xff, 0xff, 0x0f})},
      {"bool", Enc([](Encoder& e) { e.Bool(1, true); e.Bool(2, false); }), B({0x08, 0x01})},
      {"string", Enc([](Encoder& e) { e.String(1, "a"); e.String(2, ""); }), B({0x0a, 0x01, 'a'})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The callback's result tells a null message (false) from an empty one (true). Message drops only
// null, PresentMessage drops both, and AlwaysMessage writes a zero length for both. Numeric lists
// are packed behind one length: {1, -1} takes 1 + 10 = 11 bytes. Strings get a tag each, so an
// empty string list has nothing to write even in the Always form.
TEST(Encoder, MessagesAndLists) {
  auto empty = [](Encoder&) { return true; };
  auto null = [](Encoder&) { return false; };
  struct Case {
    const char* name;
    Buffer got;
    Buffer want;
  } cases[] = {
      {"message empty", Enc([&](Encoder& e) { e.Message(1, empty); }), B({0x0a, 0x00})},
      {"message null", Enc([&](Encoder& e) { e.Message(1, null); }), {}},
      {"present empty", Enc([&](Encoder& e) { e.PresentMessage(1, empty); }), {}},
      {"present null", Enc([&](Encoder& e) { e.PresentMessage(1, null); }), {}},
      {"always empty", Enc([&](Encoder& e) { e.AlwaysMessage(1, empty); }), B({0x0a, 0x00})},
      {"always null", Enc([&](Encoder& e) { e.AlwaysMessage(1, null); }), B({0x0a, 0x00})},
      {"repeated int32", Enc([](Encoder& e) { e.RepeatedInt32(4, {1, -1}); }),
       Cat(B({0x22, 11, 0x01}), Cat(Ones(9), B({0x01})))},
      {"repeated int32 empty", Enc([](Encoder& e) { e.RepeatedInt32(4, {}); }), {}},
      {"always repeated int32 empty", Enc([](Encoder& e) { e.AlwaysRepeatedInt32(4, {}); }), B({0x22, 0x00})},
      {"repeated bool", Enc([](Encoder& e) { e.RepeatedBool(1, {true, false}); }), B({0x0a, 0x02, 0x01, 0x00})},
      {"repeated string", Enc([](Encoder& e) { e.RepeatedString(1, {"", "a"}); }), B({0x0a, 0x00, 0x0a, 0x01, 0x61})},
      {"always repeated string empty", Enc([](Encoder& e) { e.AlwaysRepeatedString(1, {}); }), {}},
      {"repeated enum none", Enc([](Encoder& e) { e.RepeatedEnum(1, 0, [](size_t) { return 0; }); }), {}},
      {"repeated enum", Enc([](Encoder& e) { e.RepeatedEnum(1, 2, [](size_t i) { return int(i) - 1; }); }),
       Cat(B({0x0a, 11}), Cat(Ones(9), B({0x01, 0x00})))},
      {"repeated fixed32", Enc([](Encoder& e) { e.RepeatedFixed32(1, {1}); }), B({0x0a, 4, 1, 0, 0, 0})},
      {"unrecognized", Enc([](Encoder& e) { e.Int32(1, 1); e.UnrecognizedFields(B({0x40, 0x05})); }),
       B({0x08, 0x01, 0x40, 0x05})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The length prefix is a varint whose size depends on the content, so the cases sit on both sides
// of each growth step: 127 fits one byte, 128 needs two, 16384 needs three. 3000000 needs four.
TEST(Encoder, PlaceholderMoves) {
  struct Case {
    size_t content;
    Buffer prefix;
  } cases[] = {{0, B({0x0a, 0x00})},
               {127, B({0x0a, 0x7f})},
               {128, B({0x0a, 0x80, 0x01})},
               {16383, B({0x0a, 0xff, 0x7f})},
               {16384, B({0x0a, 0x80, 0x80, 0x01})},
               {3000000, B({0x0a, 0xc0, 0x8d, 0xb7, 0x01})}};
  for (const auto& c : cases) {
    Buffer content(c.content);
    // Varied bytes make content that was shifted or overwritten show up, which a constant fill
    // could hide.
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<uint8_t>(i * 7 + 1);
    Buffer got = Enc([&](Encoder& e) {
      e.AlwaysAnyBytes(1, [&](Encoder& inner) { inner.UnrecognizedFields(content); });
    });
    EXPECT_EQ(got, Cat(c.prefix, content)) << c.content;
  }
  // Nested placeholders fix only their own contents.
  Buffer inner200(200, 0x55);
  Buffer got = Enc([&](Encoder& e) {
    e.Message(1, [&](Encoder& e2) {
      e2.Message(2, [&](Encoder& e3) { e3.UnrecognizedFields(inner200); return true; });
      e2.Int32(3, 1);
      return true;
    });
  });
  // The inner length is 200, written c8 01. The outer one is 205, written cd 01: tag 1, length 2,
  // content 200, and 2 bytes for field 3.
  EXPECT_EQ(got, Cat(Cat(B({0x0a, 0xcd, 0x01, 0x12, 0xc8, 0x01}), inner200), B({0x18, 0x01})));
}

// A small message used to drive the decoder.
struct Msg {
  bool b = false;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  std::vector<int64_t> r64;
  std::vector<uint32_t> rf32;
  std::string s;
  std::vector<uint8_t> bytes;
  // Counts decode passes, including the one made on empty input.
  int calls = 0;
  struct Inner {
    int32_t x = 0;
  };
  Inner inner;
  // Field 9 comes after the nested field 8, so its value shows whether reading went on once the
  // nested message was left.
  int32_t after = 0;
  std::vector<uint8_t> unknown;
  bool keep_unknown = false;

  // The calls stand in field order, so one pass can take a whole run of ascending fields. Fields
  // in another order still decode, with more passes: 9 followed by 2 takes two.
  void Decode(Decoder& d) {
    calls++;
    d.Bool(1, b);
    d.Int32(2, i32);
    d.Uint32(3, u32);
    d.RepeatedInt64(4, r64);
    d.RepeatedFixed32(5, rf32);
    d.String(6, s);
    d.Bytes(7, bytes);
    // Message already runs this operation in a Loop. The Loop inside reads the nested message to
    // its end, so the one around it finds nothing pending and stops after one call.
    d.Message(8, [&](Decoder& n) { n.Loop([&](Decoder& m) { m.Int32(1, inner.x); }); });
    d.Int32(9, after);
    if (keep_unknown) d.UnrecognizedFields(0x3fe, unknown);
  }
};

// Returns the text of the failure recorded last, or an empty string on success. The message is the
// caller's, so fields decoded before a failure can still be inspected.
std::string DecodeErr(Msg& m, const Buffer& in) {
  Decoder d(in);
  d.Loop([&](Decoder& x) { m.Decode(x); });
  return d.Err() ? d.Err().Text() : "";
}

TEST(Decoder, Values) {
  Msg m;
  EXPECT_EQ(DecodeErr(m, {}), "");
  // Loop calls the operation before it checks for the end, so empty input still gets one pass.
  EXPECT_EQ(m.calls, 1);

  struct Case {
    Buffer in;
    bool b;
  } bools[] = {{B({0x08, 0x01}), true}, {B({0x08, 0x00}), false}, {B({0x08, 0x02}), false}};
  // Only the value 1 reads as true; 2 is accepted without an error but gives false.
  for (const auto& c : bools) {
    Msg x;
    EXPECT_EQ(DecodeErr(x, c.in), "");
    EXPECT_EQ(x.b, c.b);
  }

  Msg n;
  Buffer in = Cat(B({0x10}), Cat(Ones(9), B({0x01})));
  AppendTag(in, 3, 0);
  // Uint32 keeps the low 32 bits, so 2^32 + 5 decodes as 5 and is not refused.
  AppendVarint(in, (uint64_t{1} << 32) + 5);
  EXPECT_EQ(DecodeErr(n, in), "");
  EXPECT_EQ(n.i32, -1);
  EXPECT_EQ(n.u32, 5u);

  Msg r;
  // Tag 0x20 brings one plain value and 0x22 a packed run of two for the same field; both append
  // to one list.
  EXPECT_EQ(DecodeErr(r, B({0x20, 0x01, 0x22, 0x02, 0x02, 0x03})), "");
  EXPECT_EQ(r.r64, (std::vector<int64_t>{1, 2, 3}));
}

// In these cases field 0 marks a failure to reach or read a tag, and another number names the
// field whose type or value was bad. Byte 0x56 is field 10 with wire type 6: no method takes it,
// and skipping it fails. The tag in the last case holds 2^32, which shifted right by 3 gives field
// 2^29.
TEST(Decoder, Failures) {
  struct Case {
    const char* name;
    Buffer in;
    std::string err;
  } cases[] = {
      {"wrong wire type", B({0x12, 0x00}), "failed while parsing 2: expected wire type Varint"},
      {"unknown wire 6", B({0x56}), "failed while parsing 0: advance outside buffer"},
      {"tag zero", B({0x00}), "failed while parsing 0: failed to parse"},
      {"packed fixed32 partial", B({0x2a, 0x06, 1, 0, 0, 0, 2, 0}), "failed while parsing 5: unable to parse Fixed32"},
      {"nested truncated", B({0x42, 0x05, 0x08}), "failed while parsing 0: advance outside buffer"},
      {"string truncated", B({0x32, 0x05, 'a'}), "failed while parsing 6: unable to parse String"},
      {"varint truncated", B({0x10, 0x80}), "failed while parsing 2: unable to parse Varint"},
      {"fixed32 wrong", B({0x28, 0x01}), "failed while parsing 5: expected wire type Fixed32"},
      // Field numbers beyond 2^29 - 1 are refused instead of silently ending the message.
      {"field 2^29", B({0x80, 0x80, 0x80, 0x80, 0x10, 0x01}), "failed while parsing 0: failed to parse"},
  };
  for (const auto& c : cases) {
    Msg m;
    EXPECT_EQ(DecodeErr(m, c.in), c.err) << c.name;
  }
  Msg m;
  DecodeErr(m, B({0x2a, 0x06, 1, 0, 0, 0, 2, 0}));
  // Six packed bytes hold one whole value and two spare bytes; the value added before the failure
  // stays in the list.
  EXPECT_EQ(m.rf32, std::vector<uint32_t>{1});

  // Skipping an undeclared length-delimited field is fine.
  Msg skip;
  Buffer in;
  AppendTag(in, 99, 2);
  AppendString(in, "xyz");
  AppendTag(in, 2, 0);
  AppendVarint(in, 7);
  // No method takes field 99, so the buffer does not shrink in that pass and Loop skips the field
  // itself.
  EXPECT_EQ(DecodeErr(skip, in), "");
  EXPECT_EQ(skip.i32, 7);
}

TEST(Decoder, NestedFailureKeepsOuterGoing) {
  Msg m;
  // field 8 {field 1 as bytes}, then field 9 = 4
  EXPECT_EQ(DecodeErr(m, B({0x42, 0x02, 0x0a, 0x00, 0x48, 0x04})), "failed while parsing 1: expected wire type Varint");
  // Leaving the nested message restores the outer state, so field 9 is still read although the
  // error stays recorded.
  EXPECT_EQ(m.after, 4);
}

TEST(Decoder, TruncatedNestedCallsDecodeOnEmpty) {
  int calls = 0;
  // Field 1 claims five bytes but only one follows. The nested operation runs once over an empty
  // span, and the failure comes afterwards, when the outer message tries to advance.
  Buffer in = B({0x0a, 0x05, 0x08});
  Decoder d(in);
  d.Loop([&](Decoder& x) {
    x.Message(1, [&](Decoder& n) { n.Loop([&](Decoder&) { calls++; }); });
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(d.Err().Text(), "failed while parsing 0: advance outside buffer");
}

TEST(Decoder, UnrecognizedKeepsBytes) {
  Buffer f5;
  AppendTag(f5, 5, 2);
  AppendString(f5, "hi");
  // Field 70 lies beyond the 64-bit mask, so it cannot be marked as declared and is kept.
  Buffer f70;
  AppendTag(f70, 70, 0);
  AppendVarint(f70, 300);
  Buffer in = Cat(Cat(B({0x08, 0x01}), f5), f70);
  std::vector<uint8_t> kept;
  bool b = false;
  Decoder d(in);
  d.Loop([&](Decoder& x) {
    x.Bool(1, b);
    // Bits 1 and 2 are set, so field 1 is left to Bool while 5 and 70 are copied with their tags,
    // in input order.
    x.UnrecognizedFields(0b110, kept);
  });
  EXPECT_FALSE(d.Err());
  EXPECT_TRUE(b);
  EXPECT_EQ(kept, Cat(f5, f70));
}

TEST(Decoder, BytesAreCopies) {
  Buffer in = B({0x3a, 0x02, 0x41, 0x42});
  Msg m;
  EXPECT_EQ(DecodeErr(m, in), "");
  // Overwrites the first content byte of the input, which would show in m.bytes if it were a view.
  in[2] = 0;
  EXPECT_EQ(m.bytes, B({0x41, 0x42}));
}

}  // namespace
}  // namespace minwire
