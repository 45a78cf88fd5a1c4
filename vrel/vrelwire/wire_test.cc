/*
 * Checks the wire encoding against fixed bytes and drives the reader and writer through in-memory
 * fakes. ReadAll runs a Reader over a ChunkSource until the first failure, which for well-formed
 * input is the end of the data, so reader tests can compare both the packets and the final error.
 * Chunk size and interrupts vary how the same bytes arrive and should not change the outcome. The
 * writer tests look at RecordingSink to see what was sent, in how many writes, and what a failure
 * leaves behind.
 */
#include "vrel/vrelwire/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "vrel/vrel.h"

namespace vrelwire {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes FrameBytes(Kind k, ID id, const Bytes& data, bool done = true, bool control = false) {
  Bytes out;
  AppendFrame(out, Frame{.Data = data, .Id = id, .kind = k, .Done = done, .Control = control});
  return out;
}

// Serves a byte string in chunks of a fixed size; with `interrupt`, every other read is
// interrupted instead.
class ChunkSource : public Source {
 public:
  ChunkSource(Bytes data, size_t chunk, bool interrupt = false)
      : data_(std::move(data)), chunk_(chunk), interrupt_(interrupt) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The flag flips before it is tested, so the first read is interrupted, the second serves
    // data, and so on. Without interrupt_ it is never touched.
    if (interrupt_ && (interrupted_ = !interrupted_)) return errs::Unexpected(net::ErrInterrupted());
    if (off_ >= data_.size()) return errs::Unexpected(errs::Eof());
    size_t n = std::min({chunk_, buf.size(), data_.size() - off_});
    std::copy_n(data_.begin() + off_, n, buf.begin());
    off_ += n;
    return n;
  }

 private:
  Bytes data_;
  size_t chunk_;
  bool interrupt_;
  bool interrupted_ = false;
  size_t off_ = 0;
};

// Reads packets to the first failure; interrupted reads are retried (with a fresh buffer, as a
// caller that was woken would).
std::vector<Packet> ReadAll(const Bytes& data, size_t chunk, errs::Error* final_err, int max = 0,
                            bool interrupt = false) {
  ChunkSource src(data, chunk, interrupt);
  Reader rd(src, ReaderOptions{max});
  std::vector<Packet> out;
  std::vector<uint8_t> reuse;
  for (;;) {
    auto pkt = rd.ReadPacketUsing(std::move(reuse));
    // reuse is moved from and empty here. The Reader holds the half-built packet itself and
    // ignores the buffer of the resuming call.
    if (!pkt && errs::Is(pkt.error(), net::ErrInterrupted())) continue;
    if (!pkt) {
      *final_err = pkt.error();
      return out;
    }
    out.push_back(*pkt);
    reuse = std::move(pkt->Data);
  }
}

TEST(Wire, GoldenFrames) {
  struct Case {
    const char* name;
    Frame frame;
    Bytes want;
  };
  // Frame holds a span, so ab and big must outlive the cases that point to them.
  Bytes ab = Str("ab");
  Bytes big(200, 'x');
  // Flags 0x04 are Message (2) shifted by one without the done bit. The length 200 takes two
  // bytes: its low seven bits, 0x48, plus 0x80 give 0xC8, and the remaining 1 follows.
  Bytes want_big = {0x04, 0x01, 0x02, 0xC8, 0x01};
  want_big.insert(want_big.end(), big.begin(), big.end());
  std::vector<Case> cases = {
      {"empty message", {.Data = {}, .Id = {1, 1}, .kind = Kind::Message, .Done = true}, {0x05, 0x01, 0x01, 0x00}},
      {"cancel control", {.Data = {}, .Id = {3, 1}, .kind = Kind::Cancel, .Done = true, .Control = true},
       {0x89, 0x03, 0x01, 0x00}},
      {"invoke", {.Data = ab, .Id = {1, 1}, .kind = Kind::Invoke, .Done = true}, {0x03, 0x01, 0x01, 0x02, 'a', 'b'}},
      {"not done, two-byte length", {.Data = big, .Id = {1, 2}, .kind = Kind::Message}, want_big},
      {"close send large ids", {.Data = {}, .Id = {300, 128}, .kind = Kind::CloseSend, .Done = true},
       {0x0D, 0xAC, 0x02, 0x80, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    Bytes got;
    AppendFrame(got, c.frame);
    EXPECT_EQ(got, c.want) << c.name;
    auto pr = ParseFrame(got);
    ASSERT_TRUE(pr.complete) << c.name;
    ASSERT_FALSE(pr.err) << c.name;
    EXPECT_TRUE(pr.rest.empty());
    EXPECT_EQ(pr.frame.Id, c.frame.Id) << c.name;
    EXPECT_EQ(pr.frame.kind, c.frame.kind) << c.name;
    EXPECT_EQ(pr.frame.Done, c.frame.Done) << c.name;
    EXPECT_EQ(pr.frame.Control, c.frame.Control) << c.name;
    EXPECT_TRUE(std::ranges::equal(pr.frame.Data, c.frame.Data)) << c.name;
    // Every strict prefix is incomplete and leaves the input alone.
    for (size_t n = 0; n < got.size(); ++n) {
      auto part = ParseFrame(std::span<const uint8_t>(got.data(), n));
      EXPECT_FALSE(part.complete) << c.name << " prefix " << n;
      EXPECT_FALSE(part.err);
      EXPECT_EQ(part.rest.size(), n);
    }
  }
}

TEST(Wire, Varints) {
  struct Case {
    Bytes in;
    uint64_t value;
    bool complete;
    bool err;
  };
  // Nine 0xFF bytes supply 63 one bits and the tenth supplies bit 63, giving UINT64_MAX.
  Bytes max(9, 0xFF);
  max.push_back(0x01);
  // The tenth byte's bits above the lowest are dropped, so 0x7F decodes to the same value as 0x01.
  Bytes tenth7f(9, 0xFF);
  tenth7f.push_back(0x7F);
  Bytes tenth80(9, 0xFF);
  // A continuation bit on the tenth byte asks for an eleventh, which is refused.
  tenth80.push_back(0x80);
  std::vector<Case> cases = {
      {{0x00}, 0, true, false},
      {{0x7F}, 127, true, false},
      {{0x80, 0x01}, 128, true, false},
      {{0xAC, 0x02}, 300, true, false},
      {max, UINT64_MAX, true, false},
      {tenth7f, UINT64_MAX, true, false},
      {tenth80, 0, false, true},
      {{0x80}, 0, false, false},
      {{}, 0, false, false},
  };
  for (const auto& c : cases) {
    auto r = ReadVarint(c.in);
    EXPECT_EQ(r.complete, c.complete) << testing::PrintToString(c.in);
    EXPECT_EQ(static_cast<bool>(r.err), c.err);
    if (c.complete) {
      EXPECT_EQ(r.value, c.value);
      EXPECT_TRUE(r.rest.empty());
    } else if (!c.err) {
      EXPECT_EQ(r.rest.size(), c.in.size());
    }
  }
  auto r = ReadVarint(tenth80);
  EXPECT_EQ(r.err.Text(), "vrel: varint too long");
  Bytes enc;
  AppendVarint(enc, UINT64_MAX);
  EXPECT_EQ(enc, max);
  EXPECT_EQ(VarintSize(UINT64_MAX), 10u);
  // One byte holds seven bits, so the size steps up between 127 and 128.
  EXPECT_EQ(VarintSize(127), 1u);
  EXPECT_EQ(VarintSize(128), 2u);
}

TEST(Wire, TextForms) {
  EXPECT_EQ(KindString(Kind::InvokeMetadata), "InvokeMetadata");
  EXPECT_EQ(KindString(Kind(9)), "Kind(9)");
  EXPECT_EQ((ID{2, 3}).String(), "<id s:2 m:3>");
  Bytes d = Str("abc");
  EXPECT_EQ((Frame{.Data = d, .Id = {1, 2}, .kind = Kind::Message, .Done = true}).String(),
            "<frm s:1 m:2 data:3 kind:Message done:true>");
  EXPECT_EQ((Packet{.Data = d, .Id = {1, 2}, .kind = Kind::Close}).String(), "<pkt s:1 m:2 data:3 kind:Close>");
  EXPECT_TRUE((ID{1, 5}).Less(ID{2, 0}));
  EXPECT_TRUE((ID{1, 5}).Less(ID{1, 6}));
  // Less is strict. The reader relies on that to accept further frames with the ID of the open
  // packet.
  EXPECT_FALSE((ID{1, 5}).Less(ID{1, 5}));
}

TEST(Wire, SplitData) {
  Bytes d = Str("abcdef");
  auto [a, b] = SplitData(d, 4);
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(b.size(), 2u);
  // None of these splits: zero, negative, exactly the length and beyond it all give the whole
  // input first and an empty second part.
  for (int64_t n : {0L, -1L, 6L, 10L}) {
    auto [x, y] = SplitData(d, n);
    EXPECT_EQ(x.size(), 6u) << n;
    EXPECT_TRUE(y.empty());
  }
}

TEST(Wire, ErrorPayload) {
  errs::Error withcode = errs::WithCode(errs::New("x"), 5);
  Bytes p = MarshalError(withcode);
  // The code takes eight bytes, highest first, so 5 lands in the last of them, right before the
  // text.
  EXPECT_EQ(p, (Bytes{0, 0, 0, 0, 0, 0, 0, 5, 'x'}));
  errs::Error back = UnmarshalError(p);
  EXPECT_EQ(back.Text(), "x");
  EXPECT_EQ(errs::FindCode(back), 5u);

  // Eight zero bytes still make a set error, but a code of 0 reads back as no code.
  errs::Error empty = UnmarshalError(Bytes(8, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Text(), "");
  EXPECT_FALSE(errs::FindCode(empty).has_value());

  errs::Error shortp = UnmarshalError(Str("abc"));
  EXPECT_EQ(shortp.Text(), "abc (vrelwire note: invalid error data)");
  EXPECT_FALSE(errs::FindCode(shortp).has_value());
}

// A stream of packets of several shapes, read in whole, in chunks and one byte at a time.
TEST(Reader, ChunkingGivesSamePackets) {
  // Seven frames but six packets, since the two {1, 3} frames join. IDs rise from {1, 1}, the
  // lowest a fresh Reader accepts.
  Bytes stream;
  auto add = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  add(FrameBytes(Kind::InvokeMetadata, {1, 1}, Str("md")));
  add(FrameBytes(Kind::Invoke, {1, 2}, Str("/svc/Method")));
  add(FrameBytes(Kind::Message, {1, 3}, Bytes(5000, 'a'), false));
  add(FrameBytes(Kind::Message, {1, 3}, Bytes(3000, 'b'), true));
  add(FrameBytes(Kind::CloseSend, {1, 4}, {}));
  add(FrameBytes(Kind::Cancel, {2, 1}, {}, true, true));
  add(FrameBytes(Kind(9), {2, 2}, Str("?")));

  // Filled by the first run, whole and uninterrupted, and then the reference for the other seven.
  std::vector<Packet> want;
  for (bool interrupt : {false, true})
  for (size_t chunk : {stream.size(), size_t{4096}, size_t{7}, size_t{1}}) {
    errs::Error err;
    auto got = ReadAll(stream, chunk, &err, 0, interrupt);
    EXPECT_TRUE(errs::Is(err, errs::Eof())) << fmt::format("{}", err);
    ASSERT_EQ(got.size(), 6u) << chunk << " " << interrupt;
    if (want.empty()) want = got;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Id, want[i].Id);
      EXPECT_EQ(got[i].kind, want[i].kind);
      EXPECT_EQ(got[i].Data, want[i].Data);
      EXPECT_EQ(got[i].Control, want[i].Control);
    }
  }
  EXPECT_EQ(want[2].Data.size(), 8000u);
  EXPECT_EQ(want[2].Data[4999], 'a');
  EXPECT_EQ(want[2].Data[5000], 'b');
  EXPECT_TRUE(want[4].Control);
  EXPECT_EQ(want[5].kind, Kind(9));
}

TEST(Reader, ProtocolErrors) {
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    size_t want_packets;
    std::string want_err;
  };
  // r in the messages is the lowest ID the Reader would take: {1, 1} when fresh, {1, 2} once {1,
  // 1} is done. In the last case nine 0xFF bytes and 0x80 form a stream ID whose tenth byte still
  // asks for more.
  std::vector<Case> cases = {
      {"message id 0 on fresh reader", {FrameBytes(Kind::Invoke, {1, 0}, {})}, 0,
       "protocol error: id monotonicity violation (fr:<id s:1 m:0> r:<id s:1 m:1>)"},
      {"same id twice",
       {FrameBytes(Kind::Invoke, {1, 1}, Str("a")), FrameBytes(Kind::Invoke, {1, 1}, Str("a"))},
       1,
       "protocol error: id monotonicity violation (fr:<id s:1 m:1> r:<id s:1 m:2>)"},
      {"kind change", {FrameBytes(Kind::Message, {1, 1}, Str("a"), false), FrameBytes(Kind::Error, {1, 1}, Str("b"))}, 0,
       "protocol error: packet kind change (fr:Error pkt:Message)"},
      {"varint too long", {Bytes{0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01, 0x00}}, 0,
       "protocol error: vrel: varint too long"},
  };
  for (const auto& c : cases) {
    Bytes stream;
    for (const auto& f : c.frames) stream.insert(stream.end(), f.begin(), f.end());
    for (size_t chunk : {stream.size(), size_t{1}}) {
      errs::Error err;
      auto got = ReadAll(stream, chunk, &err);
      EXPECT_EQ(got.size(), c.want_packets) << c.name;
      EXPECT_EQ(err.Text(), c.want_err) << c.name;
      EXPECT_TRUE(vrel::kProtocolError.Has(err)) << c.name;
    }
  }
}

// The message number never wraps around to let an ID pass twice.
TEST(Reader, IdAtTopOfRange) {
  // Once {5, UINT64_MAX} is done the next allowed ID is {6, 0}, so the repeat is too low.
  Bytes stream = FrameBytes(Kind::Message, {5, UINT64_MAX}, Str("a"));
  Bytes again = FrameBytes(Kind::Message, {5, UINT64_MAX}, Str("b"));
  stream.insert(stream.end(), again.begin(), again.end());
  errs::Error err;
  auto got = ReadAll(stream, 1, &err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(vrel::kProtocolError.Has(err)) << err.Text();

  Bytes next = FrameBytes(Kind::Message, {5, UINT64_MAX}, Str("a"));
  // Message 0 is valid here because the count carried over into stream 6; on a fresh Reader {1, 0}
  // fails.
  Bytes s6 = FrameBytes(Kind::Invoke, {6, 0}, Str("b"));
  next.insert(next.end(), s6.begin(), s6.end());
  got = ReadAll(next, 1, &err);
  EXPECT_EQ(got.size(), 2u);

  // With both numbers at the top there is no next ID to compare with, so the repeat is refused by
  // exhausted_ instead.
  Bytes top = FrameBytes(Kind::Message, {UINT64_MAX, UINT64_MAX}, Str("a"));
  Bytes top2 = FrameBytes(Kind::Message, {UINT64_MAX, UINT64_MAX}, Str("a"));
  top.insert(top.end(), top2.begin(), top2.end());
  got = ReadAll(top, 1, &err);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(vrel::kProtocolError.Has(err));
}

TEST(Reader, HigherIdDropsUnfinishedPacket) {
  // The first packet never gets its done frame. The higher ID replaces it silently, and the result
  // must hold none of its data.
  Bytes stream = FrameBytes(Kind::Message, {1, 1}, Str("lost"), false);
  Bytes next = FrameBytes(Kind::Message, {1, 2}, Str("kept"));
  stream.insert(stream.end(), next.begin(), next.end());
  errs::Error err;
  auto got = ReadAll(stream, 1, &err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Id, (ID{1, 2}));
  EXPECT_EQ(got[0].Data, Str("kept"));
}

TEST(Reader, SizeLimits) {
  const int max = 10000;
  // The limit is inclusive and counts data alone: the frame is 10005 bytes with its five-byte
  // header and still passes.
  Bytes exact = FrameBytes(Kind::Message, {1, 1}, Bytes(max, 'x'));
  errs::Error err;
  auto got = ReadAll(exact, exact.size(), &err, max);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(errs::Is(err, errs::Eof()));

  // At 10006 bytes this stays under the pending-byte limit of max plus 28, so the frame is parsed
  // and the packet size check reports the length.
  Bytes over = FrameBytes(Kind::Message, {1, 1}, Bytes(max + 1, 'x'));
  got = ReadAll(over, over.size(), &err, max);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(err.Text(), "protocol error: data overflow (len:10001)");

  // Two frames of one packet that together exceed the limit.
  Bytes two = FrameBytes(Kind::Message, {1, 1}, Bytes(6000, 'x'), false);
  Bytes second = FrameBytes(Kind::Message, {1, 1}, Bytes(6000, 'y'));
  two.insert(two.end(), second.begin(), second.end());
  got = ReadAll(two, 3, &err, max);
  EXPECT_EQ(err.Text(), "protocol error: data overflow (len:12000)");

  // An unfinished frame with too many bytes behind it overflows the pending bytes.
  Bytes huge = {0x05, 0x01, 0x01, 0xFF, 0xFF, 0x03};  // claims 65535 bytes
  // Reads grow the pending bytes to 4096 and then 12288, which passes 10028 long before the
  // claimed 65535 arrive, so no length is reported.
  huge.resize(huge.size() + 20000, 'z');
  got = ReadAll(huge, huge.size(), &err, max);
  EXPECT_EQ(err.Text(), "protocol error: data overflow");
}

class EmptySource : public Source {
 public:
  errs::Result<size_t> Read(std::span<uint8_t>) override {
    ++calls;
    return size_t{0};
  }
  int calls = 0;
};

TEST(Reader, EmptyReads) {
  EmptySource src;
  Reader rd(src, {});
  auto pkt = rd.ReadPacket();
  ASSERT_FALSE(pkt);
  // The Reader gives up after kMaxEmptyReads tries rather than spinning on a source that makes no
  // progress.
  EXPECT_EQ(src.calls, 100);
  EXPECT_TRUE(vrel::kInternalError.Has(pkt.error()));
  EXPECT_EQ(pkt.error().Text(), "internal error: multiple Read calls return no data or error");
}

// Records writes; can fail, or take only part of each write.
class RecordingSink : public Sink {
 public:
  errs::Result<size_t> Write(std::span<const uint8_t> data) override {
    ++writes;
    if (fail) return errs::Unexpected(errs::New("boom"));
    size_t n = partial ? std::min<size_t>(data.size(), 3) : data.size();
    out.insert(out.end(), data.begin(), data.begin() + n);
    return n;
  }
  Bytes out;
  int writes = 0;
  bool fail = false;
  bool partial = false;
};

TEST(Writer, ThresholdFlushAndStickyError) {
  RecordingSink sink;
  // Each frame here has a four-byte header, so the first is 7 bytes, under the threshold, and the
  // second brings the buffer to 21.
  Writer wr(sink, 16);
  EXPECT_TRUE(wr.Empty());
  Bytes small = Str("abc");
  ASSERT_FALSE(wr.WriteFrame({.Data = small, .Id = {1, 1}, .kind = Kind::Invoke, .Done = true}));
  EXPECT_FALSE(wr.Empty());
  EXPECT_EQ(sink.writes, 0);
  Bytes more(10, 'm');
  ASSERT_FALSE(wr.WriteFrame({.Data = more, .Id = {1, 2}, .kind = Kind::Message, .Done = true}));
  EXPECT_EQ(sink.writes, 1);  // crossed the threshold: both frames in one write
  EXPECT_TRUE(wr.Empty());
  EXPECT_EQ(sink.out.size(), 7u + 14u);

  ASSERT_FALSE(wr.WriteFrame({.Data = small, .Id = {1, 3}, .kind = Kind::Message, .Done = true}));
  wr.Reset();
  EXPECT_TRUE(wr.Empty());
  EXPECT_FALSE(wr.Flush());
  EXPECT_EQ(sink.writes, 1);  // nothing pending, nothing written

  sink.fail = true;
  // Succeeds although the sink is set to fail, because 7 bytes stay buffered; the failure shows at
  // Flush.
  ASSERT_FALSE(wr.WriteFrame({.Data = small, .Id = {1, 4}, .kind = Kind::Message, .Done = true}));
  errs::Error err = wr.Flush();
  EXPECT_EQ(err.Text(), "boom");
  // A failed write drops the pending bytes too, so Empty does not mean they were delivered.
  EXPECT_TRUE(wr.Empty());
  sink.fail = false;
  // The sink works again, but the stored error is returned before anything is buffered or sent,
  // which keeps writes at 2.
  EXPECT_EQ(wr.WriteFrame({.Data = small, .Id = {1, 5}, .kind = Kind::Message, .Done = true}).Text(), "boom");
  EXPECT_EQ(wr.Flush().Text(), "boom");
  EXPECT_EQ(sink.writes, 2);
}

TEST(Writer, PartialWritesAreCompleted) {
  RecordingSink sink;
  sink.partial = true;
  // Size 0 selects the 4096-byte threshold, so WritePacket just buffers and Flush does the
  // sending. The 15-byte frame goes out in five writes of three bytes.
  Writer wr(sink, 0);
  Packet pkt{.Data = Str("hello world"), .Id = {1, 1}, .kind = Kind::Message};
  ASSERT_FALSE(wr.WritePacket(pkt));
  ASSERT_FALSE(wr.Flush());
  EXPECT_EQ(sink.out, FrameBytes(Kind::Message, {1, 1}, Str("hello world")));
  EXPECT_GT(sink.writes, 1);
}

}  // namespace
}  // namespace vrelwire
