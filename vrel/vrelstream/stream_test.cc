/*
 * Drives a stream from both ends: local calls such as CloseSend and Cancel on one side, packets
 * fed to HandlePacket as if they had arrived on the other. A recording sink behind the writer
 * shows which frames left, while counters show bytes moved and how often the stream finished. Most
 * checks run on one thread; the hand-off, cancel and busy-writer tests add a second one, and use
 * joins or atomics to order what they assert.
 */
#include "vrel/vrelstream/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "testutil/vreltest/vreltest.h"

namespace vrelstream {
namespace {

using vrelwire::Kind;
using vreltest::BytesMessage;

// Ties one stream to a sink, a writer and counters that outlive it. Member order matters: wr is
// built from sink, and st comes last so that it is destroyed before the things it refers to. The
// options hold the address of stats and a callback capturing this, so a harness has to stay where
// it was built.
struct Harness {
  explicit Harness(Options opts = {}, int writer_size = 1 << 20) : wr(sink, writer_size) {
    opts.Internal.kind = "srv";
    opts.Internal.rpc = "/svc/M";
    opts.Internal.stats = &stats;
    opts.Internal.fin = [this] { ++fins; };
    st = std::make_unique<Stream>(context::Background(), 1, wr, opts);
  }
  // Builds a packet for stream 1, the id the harness stream was created with. Callers that feed
  // several messages pass rising values of msg themselves, as the hand-off test does with 1, 2 and
  // 3.
  errs::Error Handle(Kind k, std::vector<uint8_t> data = {}, bool control = false, uint64_t msg = 1) {
    vrelwire::Packet pkt{.Data = std::move(data), .Id = {1, msg}, .kind = k, .Control = control};
    return st->HandlePacket(pkt);
  }
  // Gives one entry per frame, not per packet, so a message split into three frames would appear
  // three times.
  std::vector<Kind> SentKinds() {
    std::vector<Kind> out;
    for (const auto& f : sink.Frames()) out.push_back(f.kind);
    return out;
  }

  vreltest::RecordingSink sink;
  vrelwire::Writer wr;
  vrelstats::Stats stats;
  std::atomic<int> fins{0};
  std::unique_ptr<Stream> st;
};

// Renders a missing error as a fixed word, so that the table can compare success and failure as
// plain strings.
std::string Text(const errs::Error& e) { return e ? e.Text() : "<none>"; }

// Each event of the state table, and what the stream shows afterwards: whether it terminated,
// what a write returns (the send signal, else the termination error), what a receive returns
// (the packet buffer's close error; nullopt where a receive would wait) and the packets sent.
TEST(Stream, StateTable) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> event;
    bool terminated;
    std::string write_err;
    std::optional<std::string> recv_err;
    std::vector<Kind> sent;
  };
  // Carries both a text and a code; the table compares only the text, "x", and
  // ReceivedErrorCarriesCode checks the 5.
  std::vector<uint8_t> err5 = vrelwire::MarshalError(errs::WithCode(errs::New("x"), 5));
  const errs::Error mine = errs::New("mine");
  std::vector<Case> cases = {
      {"local CloseSend", [](Harness& h) { EXPECT_FALSE(h.st->CloseSend()); }, false, "vrel: send closed", std::nullopt,
       {Kind::CloseSend}},
      {"received CloseSend", [](Harness& h) { EXPECT_FALSE(h.Handle(Kind::CloseSend)); }, false, "<none>", "EOF",
       {Kind::Message}},
      {"local then received CloseSend",
       [](Harness& h) {
         // Closing the sending side in both directions ends the stream. The mirrored row below
         // expects the same outcome, and in both only the local call puts a CloseSend packet on
         // the wire.
         EXPECT_FALSE(h.st->CloseSend());
         EXPECT_FALSE(h.Handle(Kind::CloseSend));
       },
       true, "vrel: send closed", "EOF", {Kind::CloseSend}},
      {"received then local CloseSend",
       [](Harness& h) {
         EXPECT_FALSE(h.Handle(Kind::CloseSend));
         EXPECT_FALSE(h.st->CloseSend());
       },
       true, "vrel: send closed", "EOF", {Kind::CloseSend}},
      {"local Close", [](Harness& h) { EXPECT_FALSE(h.st->Close()); }, true, "vrel: stream terminated by sending close",
       "vrel: stream terminated by sending close", {Kind::Close}},
      {"received Close", [](Harness& h) { EXPECT_FALSE(h.Handle(Kind::Close)); }, true,
       "closed: remote closed the stream", "EOF", {}},
      {"local SendError", [&](Harness& h) { EXPECT_FALSE(h.st->SendError(mine)); }, true, "EOF",
       "vrel: stream terminated by sending error", {Kind::Error}},
      {"received Error", [&](Harness& h) { EXPECT_FALSE(h.Handle(Kind::Error, err5)); }, true, "EOF", "x", {}},
      {"local SendCancel",
       [&](Harness& h) {
         // No write is in progress here, so the cancel packet goes out and busy is false;
         // SendCancelIsBusyWhileWriteHeld covers the other answer.
         auto [busy, err] = h.st->SendCancel(mine);
         EXPECT_FALSE(busy);
         EXPECT_FALSE(err);
       },
       true, "EOF", "mine", {Kind::Cancel}},
      {"local Cancel", [&](Harness& h) { EXPECT_FALSE(h.st->Cancel(mine)); }, true, "EOF", "mine", {}},
      {"local TryCancel",
       [&](Harness& h) {
         // Like Cancel and unlike SendCancel, this ends the stream locally without sending a
         // packet, so the row expects no frames.
         auto [fin, locked] = h.st->TryCancel(mine);
         EXPECT_FALSE(fin);
         EXPECT_TRUE(locked);
       },
       true, "EOF", "mine", {}},
      {"received Cancel", [](Harness& h) { EXPECT_FALSE(h.Handle(Kind::Cancel, {}, true)); }, true, "EOF",
       "context canceled", {}},
      {"received Invoke", [](Harness& h) { EXPECT_TRUE(h.Handle(Kind::Invoke)); }, true,
       "protocol error: invoke on existing stream", "protocol error: invoke on existing stream", {}},
      {"received InvokeMetadata", [](Harness& h) { EXPECT_TRUE(h.Handle(Kind::InvokeMetadata)); }, true,
       "internal error: unknown packet kind: InvokeMetadata", "internal error: unknown packet kind: InvokeMetadata", {}},
      {"received kind 0", [](Harness& h) { EXPECT_TRUE(h.Handle(Kind(0))); }, true,
       "internal error: unknown packet kind: Kind(0)", "internal error: unknown packet kind: Kind(0)", {}},
      {"received kind 9 with control", [](Harness& h) { EXPECT_FALSE(h.Handle(Kind(9), {}, true)); }, false, "<none>",
       std::nullopt, {Kind::Message}},
  };
  for (const auto& c : cases) {
    Harness h;
    c.event(h);
    EXPECT_EQ(h.st->IsTerminated(), c.terminated) << c.name;
    EXPECT_EQ(h.st->IsFinished(), c.terminated) << c.name;  // nothing in progress
    // The finish callback has to have run exactly once by the time a terminating event returns,
    // and not at all for the other rows.
    EXPECT_EQ(h.fins, c.terminated ? 1 : 0) << c.name;
    EXPECT_EQ(h.st->Context().Done(), c.terminated) << c.name;
    std::vector<uint8_t> one = {1};
    EXPECT_EQ(Text(h.st->RawWrite(Kind::Message, one)), c.write_err) << c.name;
    // RawWrite leaves its frame in the writer, so without this flush the sink would miss the probe
    // message.
    h.st->RawFlush();
    if (c.recv_err) {
      BytesMessage m;
      errs::Error err = h.st->MsgRecv(m, vreltest::Bytes());
      EXPECT_EQ(Text(err), *c.recv_err) << c.name;
    }
    EXPECT_EQ(h.SentKinds(), c.sent) << c.name;
  }
}

TEST(Stream, ReceivedErrorCarriesCode) {
  Harness h;
  EXPECT_FALSE(h.Handle(Kind::Error, vrelwire::MarshalError(errs::WithCode(errs::New("x"), 5))));
  BytesMessage m;
  errs::Error err = h.st->MsgRecv(m, vreltest::Bytes());
  EXPECT_EQ(err.Text(), "x");
  EXPECT_EQ(errs::FindCode(err), 5u);
}

TEST(Stream, SplitSizes) {
  struct Case {
    int split;
    size_t size;
    std::vector<size_t> frames;
  };
  // With a split of 7936, 20000 bytes give two full frames and 20000 - 15872 = 4128 left over. The
  // default limit splits 70000 into 65536 and 4464. An empty message still produces one frame,
  // since the receiver needs something that carries Done.
  std::vector<Case> cases = {
      {7936, 20000, {7936, 7936, 4128}},
      {0, 70000, {65536, 4464}},
      {-1, 200000, {200000}},
      {7936, 0, {0}},
  };
  for (const auto& c : cases) {
    Options o;
    o.SplitSize = c.split;
    Harness h(o);
    BytesMessage m(std::string(c.size, 'q'));
    ASSERT_FALSE(h.st->MsgSend(m, vreltest::Bytes()));
    auto frames = h.sink.Frames();
    ASSERT_EQ(frames.size(), c.frames.size()) << c.split;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Data.size(), c.frames[i]);
      // Frames of one message share its id, and only the last one has Done set.
      EXPECT_EQ(frames[i].Id, (vrelwire::ID{1, 1}));
      EXPECT_EQ(frames[i].Done, i + 1 == frames.size());
    }
    // Counts message data alone, so the total is the same however many frames were used.
    EXPECT_EQ(h.stats.Written.load(), c.size);
  }
}

TEST(Stream, MessageIdsAndCloseRules) {
  Harness h;
  std::vector<uint8_t> name = {'/', 'm'};
  ASSERT_FALSE(h.st->RawWrite(Kind::Invoke, name));
  EXPECT_TRUE(h.st->Invoked());
  ASSERT_FALSE(h.st->RawWrite(Kind::Message, name));
  EXPECT_EQ(h.sink.Writes(), 0);  // RawWrite does not flush
  ASSERT_FALSE(h.st->CloseSend());
  EXPECT_EQ(h.sink.Writes(), 1);  // the packets leave together
  EXPECT_FALSE(h.st->CloseSend());  // second one sends nothing
  BytesMessage m("late");
  EXPECT_EQ(Text(h.st->MsgSend(m, vreltest::Bytes())), "vrel: send closed");
  auto frames = h.sink.Frames();
  ASSERT_EQ(frames.size(), 3u);
  // Invoke, Message and CloseSend took ids 1, 2 and 3; the repeated CloseSend and the refused
  // message added no frame.
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].Id.Message, i + 1);

  // Close after termination does nothing.
  EXPECT_FALSE(h.Handle(Kind::CloseSend));
  EXPECT_TRUE(h.st->IsFinished());
  EXPECT_FALSE(h.st->Close());
  EXPECT_EQ(h.sink.Frames().size(), 3u);
  // A packet after termination is ignored (but counted as read).
  EXPECT_FALSE(h.Handle(Kind::Invoke, {'x'}, false, 9));
  // Only the one-byte Invoke payload counts: the CloseSend packet before it carried no data.
  EXPECT_EQ(h.stats.Read.load(), 1u);
}

TEST(Stream, StopWritesMakesCloseANoop) {
  Harness h;
  // Blocks further sends without terminating the stream. The empty error passed here surfaces as
  // "context canceled" in the calls below.
  h.st->StopWrites(errs::Error());
  EXPECT_FALSE(h.st->Close());
  EXPECT_FALSE(h.st->IsTerminated());
  EXPECT_EQ(Text(h.st->CloseSend()), "context canceled");
  EXPECT_EQ(Text(h.st->SendError(errs::New("e"))), "context canceled");
  BytesMessage m("x");
  EXPECT_EQ(Text(h.st->MsgSend(m, vreltest::Bytes())), "context canceled");
  EXPECT_TRUE(h.sink.Frames().empty());
}

TEST(Stream, MessageHandOffAndRawRecv) {
  Harness h;
  // Packets arrive from another thread while the test receives, so the expected order, "ab", then
  // "c", then end of stream, must hold whichever side gets ahead.
  std::thread reader([&] {
    EXPECT_FALSE(h.Handle(Kind::Message, {'a', 'b'}, false, 1));
    EXPECT_FALSE(h.Handle(Kind::Message, {'c'}, false, 2));
    EXPECT_FALSE(h.Handle(Kind::CloseSend, {}, false, 3));
  });
  BytesMessage m;
  ASSERT_FALSE(h.st->MsgRecv(m, vreltest::Bytes()));
  EXPECT_EQ(m.Text(), "ab");
  auto raw = h.st->RawRecv();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (std::vector<uint8_t>{'c'}));
  EXPECT_TRUE(errs::Is(h.st->MsgRecv(m, vreltest::Bytes()), errs::Eof()));
  // The receiver can see the end of stream before the last Handle has returned, so the join comes
  // before the state is checked.
  reader.join();
  // Only the remote side has closed so far; the local CloseSend below completes the pair and
  // finishes the stream.
  EXPECT_FALSE(h.st->IsTerminated());
  ASSERT_FALSE(h.st->CloseSend());
  EXPECT_TRUE(h.st->IsFinished());
}

TEST(Stream, CancelWakesWaitingReceiver) {
  Harness h;
  std::atomic<bool> returned{false};
  std::thread user([&] {
    BytesMessage m;
    EXPECT_EQ(Text(h.st->MsgRecv(m, vreltest::Bytes())), "context canceled");
    returned = true;
  });
  // Cancel from the "manager" while the user waits; the stream finishes once the user is out.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  h.st->Cancel(errs::Error());
  h.st->Finished().Wait();
  // The stream can finish before the user thread has stored returned, so the flag is read only
  // after the join.
  user.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(h.fins, 1);
}

TEST(Stream, SendCancelIsBusyWhileWriteHeld) {
  // A writer that blocks inside the transport keeps write_ held.
  class BlockingSink : public vrelwire::Sink {
   public:
    errs::Result<size_t> Write(std::span<const uint8_t> data) override {
      // Set before spinning, so the main thread knows the write is inside the transport before it
      // tries to cancel.
      entered = true;
      while (!release) std::this_thread::yield();
      return data.size();
    }
    std::atomic<bool> entered{false}, release{false};
  } sink;
  vrelwire::Writer wr(sink, 0);
  Options opts;
  Stream st(context::Background(), 1, wr, opts);
  std::thread user([&] {
    BytesMessage m("x");
    // The cancel below lands while the flush is in the transport: its error wins.
    EXPECT_EQ(Text(st.MsgSend(m, vreltest::Bytes())), "context canceled");
  });
  while (!sink.entered) std::this_thread::yield();
  auto [busy, err] = st.SendCancel(errs::Error());
  EXPECT_TRUE(busy);
  EXPECT_FALSE(err);
  auto [fin, locked] = st.TryCancel(errs::Error());
  EXPECT_FALSE(fin);
  EXPECT_TRUE(locked);  // mu_ is free; only write_ is held
  // Has to come before the join, because the user thread spins in Write until it sees this flag.
  // Once that write is over and MsgSend has returned, the cancelled stream counts as finished.
  sink.release = true;
  user.join();
  EXPECT_TRUE(st.IsFinished());
}

}  // namespace
}  // namespace vrelstream
