/*
 * Exercises a Machine with no socket, thread or real clock: each test plays the peer by feeding
 * raw frames in and reading back the frames the machine wants written. Rig holds the machine, a
 * list of the events taken from it and a fixed time that tests offset by hand. A typical test
 * opens a stream with Invoke (server) or Call (client), drives it, collects output with Out and
 * then checks the stream's state and the events. Events reach the list only through Drain, so a
 * test that calls the machine directly must drain before it looks for one. Out also reports the
 * bytes as written, which a stream needs before it can finish.
 */
#include "vrel/vrelmanager/machine.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/context/context.h"
#include "testutil/vreltest/vreltest.h"
#include "vrel/vrelmetadata/metadata.h"

namespace vrelmanager {
namespace {

using vrelwire::Kind;
using vreltest::BytesMessage;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using Status = RecvResult::Status;

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
// An Error converts to true when it holds an error, so EXPECT_FALSE around an operation in these
// tests means that it succeeded. The placeholder keeps a missing error from comparing equal to an
// expected empty text.
std::string Text(const errs::Error& e) { return e ? e.Text() : "<none>"; }

// Builds a whole packet in a single frame, since Done is set. The caller picks the message ID, and
// it must rise within a stream: after an Invoke with message 1, the peer's next packet on that
// stream is message 2.
Bytes Frame(Kind k, uint64_t stream, uint64_t msg, const Bytes& data = {}, bool control = false) {
  Bytes out;
  vrelwire::AppendFrame(out, {.Data = data, .Id = {stream, msg}, .kind = k, .Done = true, .Control = control});
  return out;
}

// A machine with its peer's side: the test plays the peer with raw frames, and a fake clock.
struct Rig {
  explicit Rig(Role role, Options opts = {}) : m(role, std::move(opts)) {}

  // Drains after feeding, so the events the bytes caused are in the list when this returns.
  void Send(Kind k, uint64_t stream, uint64_t msg, const Bytes& data = {}, bool control = false) {
    m.Received(Frame(k, stream, msg, data, control));
    Drain();
  }
  // What the machine wants written, as packets; marks it written.
  std::vector<vrelwire::Packet> Out() {
    // Output is only a view that the next changing call may invalidate, so the bytes are copied
    // before Written is called. Written can finish the stream or let a waiting cancel go ahead,
    // hence the Drain after it.
    auto out = m.Output();
    // Counts only calls that found something to write, so a test can assert that several packets
    // left in one write.
    writes += out.empty() ? 0 : 1;
    Bytes bytes(out.begin(), out.end());
    m.Written(out.size());
    Drain();
    // Each frame becomes one entry and frames of a split message are not joined: 20 bytes split at
    // 8 show up as entries of 8, 8 and 4. The Done flag is not kept, so a test that needs it
    // parses Output itself.
    std::vector<vrelwire::Packet> pkts;
    std::span<const uint8_t> rest(bytes);
    while (!rest.empty()) {
      auto fr = vrelwire::ParseFrame(rest);
      EXPECT_TRUE(fr.complete);
      // Without this, an incomplete frame would leave rest unchanged and the loop would never end.
      if (!fr.complete) break;
      pkts.push_back({.Data = Bytes(fr.frame.Data.begin(), fr.frame.Data.end()),
                      .Id = fr.frame.Id,
                      .kind = fr.frame.kind,
                      .Control = fr.frame.Control});
      rest = fr.rest;
    }
    return pkts;
  }
  void Drain() {
    std::vector<Event> evs;
    m.TakeEvents(evs);
    for (auto& e : evs) events.push_back(std::move(e));
  }
  // The last event of type t, if any, removed with everything before it.
  std::optional<Event> Take(Event::Type t) {
    // Searches from the newest event back and drops everything up to the match, while later events
    // stay. With kFinished then kInvoked in the list, a test must take kFinished first, because
    // taking kInvoked would discard it. The decrement inside the condition lets the unsigned index
    // stop at zero, also for an empty list.
    for (size_t i = events.size(); i-- > 0;) {
      if (events[i].type == t) {
        Event e = events[i];
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return e;
      }
    }
    return std::nullopt;
  }
  // Server: accepts and feeds an Invoke of stream id; returns the stream.
  StreamRef Invoke(uint64_t id, std::string_view rpc = "/svc/A") {
    // The Invoke uses the peer's message 1, so packets that tests send afterwards on this stream
    // start at message 2. When no kInvoked comes, the result is null and callers must check it
    // before use.
    EXPECT_FALSE(m.Accept(now));
    Send(Kind::Invoke, id, 1, Str(rpc));
    auto ev = Take(Event::Type::kInvoked);
    EXPECT_TRUE(ev.has_value());
    return ev ? ev->stream : nullptr;
  }
  // Client: a stream that has written its Invoke.
  StreamRef Call(std::string_view rpc = "/svc/M") {
    // Two things can go wrong here: an error in the result, or a successful result holding null
    // because the previous stream has not finished. The Invoke is only appended, so Output stays
    // empty until something flushes it, unless the writer threshold is reached.
    auto st = m.NewClientStream(rpc);
    EXPECT_TRUE(st && *st);
    if (!st || !*st) return nullptr;
    EXPECT_FALSE(m.RawWrite(**st, Kind::Invoke, Str(rpc)));
    return *st;
  }

  Machine m;
  std::vector<Event> events;
  // Time stands still unless a test passes another value, such as now + 1s, to Tick. That makes
  // deadlines exact and lets tests compare them for equality.
  TimePoint now = TimePoint() + 100s;
  int writes = 0;
};

// With a grace of zero, a soft cancel that finds the stream sending terminates the connection at
// once. A positive grace gives the send that long to end.
Options SoftOpts(std::chrono::nanoseconds grace = 0ns) {
  Options o;
  o.SoftCancel = true;
  o.SoftCancelGrace = grace;
  return o;
}

TEST(Machine, ClientUnaryCallIsOneWriteAndExactBytes) {
  Rig r(Role::kClient);
  EXPECT_TRUE(r.m.Unblocked());
  // Three rounds on one machine show that IDs count up from 1 and that a finished call really
  // frees the connection for the next.
  for (uint64_t id = 1; id <= 3; ++id) {
    StreamRef st = r.Call();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->ID(), id);
    EXPECT_FALSE(r.m.Unblocked());
    // A second stream waits while this one lives.
    auto second = r.m.NewClientStream("/svc/M");
    // Being blocked is not an error: the result is good but its pointer is null, and the caller is
    // expected to ask again later.
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, nullptr);

    EXPECT_FALSE(r.m.RawWrite(*st, Kind::Message, Str("hi")));
    EXPECT_TRUE(r.m.Output().empty());  // RawWrite does not flush
    EXPECT_FALSE(r.m.CloseSend(*st));
    // The expected bytes are the three frames back to back with message IDs 1, 2 and 3. The
    // CloseSend sets the flush point, and that point also covers the Invoke and Message appended
    // before it.
    Bytes want = Frame(Kind::Invoke, id, 1, Str("/svc/M"));
    for (const Bytes& b : {Frame(Kind::Message, id, 2, Str("hi")), Frame(Kind::CloseSend, id, 3)}) {
      want.insert(want.end(), b.begin(), b.end());
    }
    auto out = r.m.Output();
    EXPECT_EQ(Bytes(out.begin(), out.end()), want);
    r.Out();

    // This receive finds nothing and stays in progress, so the second Receive below continues it
    // instead of starting another.
    EXPECT_EQ(r.m.Receive(*st).status, Status::kWait);
    Bytes answer = Frame(Kind::Message, id, 1, Str("ok"));
    Bytes close = Frame(Kind::CloseSend, id, 2);
    answer.insert(answer.end(), close.begin(), close.end());
    // Both packets arrive in one read. The Message occupies the single receive slot, so the
    // CloseSend behind it takes effect only after ReceiveDone.
    r.m.Received(answer);
    auto got = r.m.Receive(*st);
    ASSERT_EQ(got.status, Status::kMessage);
    EXPECT_EQ(Bytes(got.data.begin(), got.data.end()), Str("ok"));
    EXPECT_FALSE(st->IsFinished());  // the receive runs until its data is done
    r.m.ReceiveDone(*st);
    // The CloseSend behind the message is handled at once: both sides closed.
    EXPECT_EQ(Text(st->TermErr()), "vrel: stream terminated by both issuing close send");
    EXPECT_TRUE(st->IsFinished());
    EXPECT_TRUE(r.m.Unblocked());
    EXPECT_FALSE(r.m.Close(*st));  // terminated: nothing sent
    EXPECT_TRUE(r.m.Output().empty());
  }
  EXPECT_FALSE(r.m.Terminated());
}

TEST(Machine, BytesOneAtATimeGiveTheSamePackets) {
  Rig r(Role::kServer);
  Bytes md;
  vrelmetadata::AppendEntry(md, "k", "v");
  Bytes all = Frame(Kind::InvokeMetadata, 1, 1, md);
  for (const Bytes& b : {Frame(Kind::Invoke, 1, 2, Str("/svc/A")), Frame(Kind::Message, 1, 3, Str("req"))}) {
    all.insert(all.end(), b.begin(), b.end());
  }
  ASSERT_FALSE(r.m.Accept(r.now));
  // The span points at the loop variable, which lasts for one pass, so the machine has to keep its
  // own copy of every byte of an unfinished frame.
  for (uint8_t b : all) r.m.Received(std::span<const uint8_t>(&b, 1));
  r.Drain();
  auto ev = r.Take(Event::Type::kInvoked);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->stream->RPC(), "/svc/A");
  EXPECT_EQ(ev->md.at("k"), "v");
  auto got = r.m.Receive(*ev->stream);
  ASSERT_EQ(got.status, Status::kMessage);
  EXPECT_EQ(Bytes(got.data.begin(), got.data.end()), Str("req"));
}

// An Invoke with its request and close that arrive before the server asks for the next call
// wait, unparsed, for the acceptance; then they are the call.
TEST(Machine, PacketsBeforeTheAcceptanceWait) {
  Rig r(Role::kServer);
  Bytes all = Frame(Kind::Invoke, 1, 1, Str("/svc/A"));
  for (const Bytes& b : {Frame(Kind::Message, 1, 2, Str("req")), Frame(Kind::CloseSend, 1, 3)}) {
    all.insert(all.end(), b.begin(), b.end());
  }
  r.m.Received(all);
  r.Drain();
  EXPECT_TRUE(r.events.empty());
  // Parsing has stopped at the Invoke, so the driver is told not to read more. This bounds what a
  // peer can queue up before the server is ready for a call.
  EXPECT_FALSE(r.m.WantsInput());
  // Accept itself resumes the parsing of the buffered bytes. No new input arrives, so the events
  // must be drained by hand.
  ASSERT_FALSE(r.m.Accept(r.now));
  r.Drain();
  auto ev = r.Take(Event::Type::kInvoked);
  ASSERT_TRUE(ev);
  StreamRef st = ev->stream;
  auto got = r.m.Receive(*st);
  ASSERT_EQ(got.status, Status::kMessage);
  EXPECT_EQ(Bytes(got.data.begin(), got.data.end()), Str("req"));
  r.m.ReceiveDone(*st);
  got = r.m.Receive(*st);
  ASSERT_EQ(got.status, Status::kClosed);
  EXPECT_TRUE(errs::Is(got.err, errs::Eof())) << Text(got.err);
  // Passing true for last leaves the message unflushed, and the CloseSend then releases both
  // packets together.
  EXPECT_FALSE(r.m.MsgSend(*st, BytesMessage("resp"), vreltest::Bytes(), true));
  EXPECT_FALSE(r.m.CloseSend(*st));
  auto out = r.Out();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Data, Str("resp"));
  EXPECT_EQ(out[1].kind, Kind::CloseSend);
  // Out reported the answer as written. Before that the stream counted as sending and could not
  // finish, even with both sides closed.
  EXPECT_TRUE(st->IsFinished());
}

TEST(Machine, EndOfInputAndResets) {
  // Resets are recognised through the error's text, also inside a wrapped error. The end of input
  // and an empty error must not match, since ClosedIfReset adds the closed class for resets only.
  EXPECT_TRUE(IsConnectionReset(errs::New("read tcp 1->2: Connection reset by peer")));
  EXPECT_TRUE(IsConnectionReset(errs::Wrap("outer", errs::New("An existing connection was forcibly closed by the remote host"))));
  EXPECT_FALSE(IsConnectionReset(errs::Eof()));
  EXPECT_FALSE(IsConnectionReset(errs::Error()));
  errs::Error reset = errs::New("write tcp 1->2: Connection reset by peer");
  EXPECT_TRUE(vrel::kClosedError.Has(ClosedIfReset(reset)));
  EXPECT_FALSE(vrel::kClosedError.Has(ClosedIfReset(errs::Eof())));

  // The end of input terminates whether nothing, half a frame or a whole packet came first; a
  // reset is also "closed".
  struct Case {
    const char* name;
    Bytes before;
    errs::Error err;
    bool closed;
  };
  Bytes inv = Frame(Kind::Invoke, 1, 1, Str("/svc/A"));
  for (const Case& c : std::vector<Case>{{"nothing", {}, errs::Eof(), false},
                                         {"half a frame", Bytes(inv.begin(), inv.begin() + 3), errs::Eof(), false},
                                         {"an invoke", inv, errs::Eof(), false},
                                         {"reset", {}, reset, true}}) {
    SCOPED_TRACE(c.name);
    Rig r(Role::kServer);
    ASSERT_FALSE(r.m.Accept(r.now));
    if (!c.before.empty()) r.m.Received(c.before);
    r.m.ReadFailed(c.err);
    ASSERT_TRUE(r.m.Terminated());
    EXPECT_TRUE(kManagerClosed.Has(r.m.TermErr()));
    EXPECT_EQ(vrel::kClosedError.Has(r.m.TermErr()), c.closed) << Text(r.m.TermErr());
    // In these cases an error is either the end of input or a reset, never both, so the two checks
    // mirror each other.
    EXPECT_EQ(errs::Is(r.m.TermErr(), errs::Eof()), !c.closed) << Text(r.m.TermErr());
  }
}

// Trim gives back what large calls grew, whenever the driver calls it: a packet read in part,
// a message waiting for its receiver and bytes not yet written all survive it.
TEST(Machine, TrimKeepsWhatIsPending) {
  Rig r(Role::kServer);
  // Large enough to make the buffers grow in round 2, so that Trim(0) has capacity to give back
  // while a message or an answer is still pending. Rounds 1 and 3 use small data before and after
  // it.
  const Bytes big(200000, 'b');
  for (uint64_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(r.m.Accept(r.now));
    // Half an Invoke, then the rest.
    Bytes inv = Frame(Kind::Invoke, id, 1, Str("/svc/A"));
    r.m.Received(std::span<const uint8_t>(inv).first(inv.size() / 2));
    r.m.Trim(0);
    r.m.Received(std::span<const uint8_t>(inv).subspan(inv.size() / 2));
    r.Drain();
    auto ev = r.Take(Event::Type::kInvoked);
    ASSERT_TRUE(ev);
    StreamRef st = ev->stream;
    EXPECT_EQ(st->RPC(), "/svc/A");
    // A large request waits for its receiver across a Trim; the third comes in two frames
    // with a Trim between them.
    if (id == 3) {
      Bytes first;
      vrelwire::AppendFrame(first, {.Data = Str("sm"), .Id = {id, 2}, .kind = Kind::Message, .Done = false});
      r.m.Received(first);
      r.m.Trim(0);
      r.m.Received(Frame(Kind::Message, id, 2, Str("all")));
      r.Drain();
    } else {
      r.Send(Kind::Message, id, 2, id == 2 ? big : Str("small"));
    }
    r.m.Trim(0);
    auto got = r.m.Receive(*st);
    ASSERT_EQ(got.status, Status::kMessage);
    // Round 1 sends "small" in one frame and round 3 sends "sm" and "all" in two, so both expect 5
    // bytes. Losing the first fragment in the Trim would give 3.
    EXPECT_EQ(got.data.size(), id == 2 ? big.size() : 5u);
    r.m.ReceiveDone(*st);
    // The answer is flushed, not yet written, when Trim runs.
    EXPECT_FALSE(r.m.MsgSend(*st, BytesMessage(std::string(id == 2 ? 100000 : 3, 'a')), vreltest::Bytes(), true));
    EXPECT_FALSE(r.m.CloseSend(*st));
    r.m.Trim(0);
    auto out = r.Out();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().kind, Kind::CloseSend);
    size_t answer = 0;
    // Out lists frames, so the answer's size is the sum over all Message entries, however it was
    // split.
    for (const auto& p : out) answer += p.kind == Kind::Message ? p.Data.size() : 0;
    EXPECT_EQ(answer, BytesMessage(std::string(id == 2 ? 100000 : 3, 'a')).Text().size());
    // The machine has already sent its CloseSend, so the peer's one terminates the stream, which
    // can then finish because nothing is left to write or receive.
    r.Send(Kind::CloseSend, id, 3);
    r.m.Trim(0);
    EXPECT_TRUE(st->IsFinished());
    EXPECT_FALSE(r.m.Terminated());
  }
}

// The stream state table: what each event leaves in the send, receive and termination errors,
// and what goes out.
TEST(Machine, StreamStateTable) {
  struct Case {
    const char* name;
    std::function<void(Rig&, StreamState&)> act;
    const char* term;  // "" when the stream stays alive
    std::vector<Kind> sent;
    const char* recv;  // what a receive gives afterwards ("" for: it waits)
  };
  // The receiver's error can differ from the termination error. A received CloseSend or Close ends
  // receiving with EOF, while a local Close or SendError hands the receiver the termination error
  // itself. A packet of kind 9 is ignored here because its control flag is set; ConnectionErrors
  // shows that the same kind without the flag terminates the connection.
  std::vector<Case> cases = {
      {"local CloseSend", [](Rig& r, StreamState& s) { EXPECT_FALSE(r.m.CloseSend(s)); }, "", {Kind::CloseSend}, ""},
      {"received CloseSend", [](Rig& r, StreamState&) { r.Send(Kind::CloseSend, 1, 2); }, "", {}, "EOF"},
      {"both close send",
       [](Rig& r, StreamState& s) {
         r.Send(Kind::CloseSend, 1, 2);
         EXPECT_FALSE(r.m.CloseSend(s));
       },
       "vrel: stream terminated by both issuing close send", {Kind::CloseSend}, "EOF"},
      {"local Close", [](Rig& r, StreamState& s) { EXPECT_FALSE(r.m.Close(s)); },
       "vrel: stream terminated by sending close", {Kind::Close}, "vrel: stream terminated by sending close"},
      {"received Close", [](Rig& r, StreamState&) { r.Send(Kind::Close, 1, 2); }, "closed: remote closed the stream", {},
       "EOF"},
      {"local SendError",
       [](Rig& r, StreamState& s) { EXPECT_FALSE(r.m.SendError(s, errs::WithCode(errs::New("bad"), 5))); },
       "vrel: stream terminated by sending error", {Kind::Error}, "vrel: stream terminated by sending error"},
      {"received Error",
       [](Rig& r, StreamState&) { r.Send(Kind::Error, 1, 2, vrelwire::MarshalError(errs::WithCode(errs::New("x"), 5))); },
       "x", {}, "x"},
      {"received Cancel", [](Rig& r, StreamState&) { r.Send(Kind::Cancel, 1, 2, {}, true); }, "context canceled", {},
       "context canceled"},
      {"received control packet of kind 9", [](Rig& r, StreamState&) { r.Send(Kind(9), 1, 2, {}, true); }, "", {}, ""},
      {"send after CloseSend fails",
       [](Rig& r, StreamState& s) {
         EXPECT_FALSE(r.m.CloseSend(s));
         EXPECT_EQ(Text(r.m.MsgSend(s, BytesMessage("late"), vreltest::Bytes())), "vrel: send closed");
         EXPECT_FALSE(r.m.CloseSend(s));  // a second one sends nothing
       },
       "", {Kind::CloseSend}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(Role::kServer);
    StreamRef st = r.Invoke(1);
    ASSERT_TRUE(st);
    c.act(r, *st);
    EXPECT_EQ(st->IsTerminated() ? Text(st->TermErr()) : "", c.term);
    std::vector<Kind> sent;
    // Output is collected before the Receive below because a stream's first Receive flushes; this
    // way the list holds only what the action itself flushed. It also marks the bytes written,
    // which the IsFinished check relies on.
    for (const auto& p : r.Out()) sent.push_back(p.kind);
    EXPECT_EQ(sent, c.sent);
    auto got = r.m.Receive(*st);
    if (std::string(c.recv).empty()) {
      EXPECT_EQ(got.status, Status::kWait);
      // Ends the receive that found nothing, which would otherwise stay in progress.
      r.m.ReceiveDone(*st);
    } else {
      ASSERT_EQ(got.status, Status::kClosed);
      EXPECT_EQ(Text(got.err), c.recv);
      // The numeric code has to survive the trip over the wire along with the text.
      if (std::string(c.name) == "received Error") { EXPECT_EQ(errs::FindCode(got.err), 5u); }
    }
    // By now nothing is being sent or received, so a terminated stream must also be finished, and
    // a live one must not be.
    EXPECT_EQ(st->IsFinished(), st->IsTerminated());
    EXPECT_FALSE(r.m.Terminated());
  }
}

TEST(Machine, MetadataPairsWithItsInvoke) {
  Bytes md;
  vrelmetadata::AppendEntry(md, "k", "v");
  struct Case {
    uint64_t md_stream, invoke_stream;
    bool paired;
  };
  // In the second case the metadata belongs to stream 5 but stream 6 is invoked, so the call must
  // arrive without it instead of picking up another call's values.
  for (const Case& c : {Case{1, 1, true}, Case{5, 6, false}}) {
    Rig r(Role::kServer);
    ASSERT_FALSE(r.m.Accept(r.now));
    r.Send(Kind::InvokeMetadata, c.md_stream, 1, md);
    // On the same stream the metadata has used message 1, so the Invoke is message 2. A new stream
    // starts again at 1.
    r.Send(Kind::Invoke, c.invoke_stream, c.md_stream == c.invoke_stream ? 2 : 1, Str("/svc/A"));
    auto ev = r.Take(Event::Type::kInvoked);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->stream->ID(), c.invoke_stream);
    EXPECT_EQ(ev->md.count("k"), c.paired ? 1u : 0u);
  }
}

TEST(Machine, BadMetadataFailsTheAcceptanceNotTheConnection) {
  Rig r(Role::kServer);
  ASSERT_FALSE(r.m.Accept(r.now));
  r.Send(Kind::InvokeMetadata, 1, 1, Bytes{0x12});
  auto ev = r.Take(Event::Type::kAcceptFailed);
  ASSERT_TRUE(ev);
  EXPECT_EQ(Text(ev->err), "invalid data");
  EXPECT_FALSE(r.m.Terminated());
  EXPECT_FALSE(r.m.Accepting());
  // The semaphore is free: the next acceptance takes the next invocation.
  StreamRef st = r.Invoke(2);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ID(), 2u);
}

TEST(Machine, InactivityTimeoutOnTheFakeClock) {
  Options opts;
  opts.InactivityTimeout = 1s;
  Rig r(Role::kServer, opts);
  EXPECT_FALSE(r.m.NextDeadline());
  ASSERT_FALSE(r.m.Accept(r.now));
  ASSERT_TRUE(r.m.NextDeadline());
  EXPECT_EQ(*r.m.NextDeadline(), r.now + 1s);
  // The deadline is inclusive: nothing happens at 999 ms, and the time-out fires at exactly 1 s.
  r.m.Tick(r.now + 999ms);
  r.Drain();
  EXPECT_FALSE(r.Take(Event::Type::kAcceptFailed));
  r.m.Tick(r.now + 1s);
  r.Drain();
  auto ev = r.Take(Event::Type::kAcceptFailed);
  ASSERT_TRUE(ev);
  EXPECT_EQ(Text(ev->err), "context deadline exceeded");
  EXPECT_FALSE(r.m.Terminated());
  // The failed acceptance must take its deadline with it, or the driver would keep waking up for a
  // time that has passed.
  EXPECT_FALSE(r.m.NextDeadline());
  StreamRef st = r.Invoke(1);  // the semaphore is free again
  ASSERT_TRUE(st);
}

// A new Invoke cancels the running server stream, unless the peer has sent all of its side and
// waits only for the answer (a pipelined call): that one is still answered, and the new call
// waits for it to finish.
TEST(Machine, NewInvokeCancelsRunningStreamUnlessPeerSentAll) {
  for (bool peer_done : {false, true}) {
    SCOPED_TRACE(peer_done ? "pipelined" : "abandoned");
    Rig r(Role::kServer);
    StreamRef s1 = r.Invoke(1);
    ASSERT_TRUE(s1);
    r.Send(Kind::Message, 1, 2, Str("req"));
    auto req = r.m.Receive(*s1);
    ASSERT_EQ(req.status, Status::kMessage);
    // Taking the request matters: a Message still waiting for its receiver pauses parsing, and the
    // packets sent next would stay buffered unseen.
    r.m.ReceiveDone(*s1);
    if (peer_done) r.Send(Kind::CloseSend, 1, 3);
    r.Send(Kind::Invoke, 2, 1, Str("/svc/B"));
    EXPECT_EQ(s1->IsTerminated(), !peer_done);
    if (!peer_done) {
      EXPECT_EQ(Text(s1->TermErr()), "context canceled");
      // A cancel closes the sending side with the end of stream first.
      EXPECT_EQ(Text(r.m.MsgSend(*s1, BytesMessage("resp"), vreltest::Bytes())), "EOF");
    } else {
      EXPECT_FALSE(r.m.MsgSend(*s1, BytesMessage("resp"), vreltest::Bytes(), true));
      EXPECT_FALSE(r.m.CloseSend(*s1));
      auto out = r.Out();
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[0].kind, Kind::Message);
      EXPECT_EQ(out[1].kind, Kind::CloseSend);
      EXPECT_EQ(r.writes, 1);  // the answer and its CloseSend in one write
    }
    EXPECT_TRUE(s1->IsFinished());
    EXPECT_FALSE(r.Take(Event::Type::kInvoked));  // not accepted yet: the Invoke waits
    EXPECT_FALSE(r.m.WantsInput());
    ASSERT_FALSE(r.m.Accept(r.now));
    // The Invoke of stream 2 was held since it arrived, and it is the Accept call that turns it
    // into an event, not new input.
    r.Drain();
    auto ev = r.Take(Event::Type::kInvoked);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->stream->RPC(), "/svc/B");
    EXPECT_FALSE(r.m.Terminated());
  }
}

TEST(Machine, LatePacketOfOlderStreamIsDropped) {
  Rig r(Role::kClient);
  StreamRef s1 = r.Call();
  ASSERT_FALSE(r.m.Close(*s1));
  // Reporting the Close as written lets the first stream finish; until then the second Call would
  // get null.
  r.Out();
  StreamRef s2 = r.Call();
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->ID(), 2u);
  // The stale packet has to come first. The reader demands rising IDs, so stream 1 after stream 2
  // would be a protocol error, as the case "id goes back" shows. In this order it passes the
  // reader and is dropped because the current stream is newer.
  r.Send(Kind::Message, 1, 1, Str("stale"));
  r.Send(Kind::Message, 2, 1, Str("fresh"));
  auto got = r.m.Receive(*s2);
  ASSERT_EQ(got.status, Status::kMessage);
  EXPECT_EQ(Bytes(got.data.begin(), got.data.end()), Str("fresh"));
  EXPECT_FALSE(r.m.Terminated());
}

TEST(Machine, ConnectionErrors) {
  struct Case {
    const char* name;
    Role role;
    std::function<void(Rig&)> script;
    std::string want;
    // The default class fits most cases. The reset case names kClosedError instead, while its
    // expected text still shows the manager closed wrapper around it.
    const errs::Class* cls = &kManagerClosed;
  };
  // The server cases start after an Invoke of stream 2 with message 1, so the lowest ID the reader
  // still takes is stream 2, message 2. That is the r: part of the monotonicity error, where fr:
  // is the packet's own ID.
  std::vector<Case> cases = {
      {"invoke on the current stream", Role::kServer, [](Rig& r) { r.Send(Kind::Invoke, 2, 2, Str("/a")); },
       "manager closed: protocol error: invoke on existing stream"},
      {"unassigned kind", Role::kServer, [](Rig& r) { r.Send(Kind(9), 2, 2); },
       "manager closed: internal error: unknown packet kind: Kind(9)"},
      {"metadata on the current stream", Role::kServer, [](Rig& r) { r.Send(Kind::InvokeMetadata, 2, 2); },
       "manager closed: internal error: unknown packet kind: InvokeMetadata"},
      {"id goes back", Role::kServer, [](Rig& r) { r.Send(Kind::Message, 1, 1); },
       "manager closed: protocol error: id monotonicity violation (fr:<id s:1 m:1> r:<id s:2 m:2>)"},
      {"packet of a never-invoked stream", Role::kServer, [](Rig& r) { r.Send(Kind::Message, 7, 1); },
       "manager closed: protocol error: packet for a stream that was never invoked (s:7)"},
      {"invoke on a client connection", Role::kClient, [](Rig& r) { r.Send(Kind::Invoke, 5, 1, Str("/evil")); },
       "manager closed: protocol error: invoke on client connection"},
      {"peer EOF", Role::kServer, [](Rig& r) { r.m.ReadFailed(errs::Eof()); }, "manager closed: EOF"},
      {"connection reset", Role::kServer,
       [](Rig& r) { r.m.ReadFailed(errs::New("read tcp: connection reset by peer")); },
       "manager closed: closed: read tcp: connection reset by peer", &vrel::kClosedError},
      {"write failure", Role::kServer, [](Rig& r) { r.m.WriteFailed(errs::New("broken pipe")); },
       "manager closed: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.role);
    StreamRef st;
    if (c.role == Role::kServer) {
      st = r.Invoke(2);
    } else {
      st = r.Call();
    }
    ASSERT_TRUE(st);
    c.script(r);
    ASSERT_TRUE(r.m.Terminated());
    EXPECT_EQ(Text(r.m.TermErr()), c.want);
    EXPECT_TRUE(c.cls->Has(r.m.TermErr()));
    // ReadFailed and WriteFailed are called on the machine directly, so their events have not been
    // drained yet.
    r.Drain();
    EXPECT_TRUE(r.Take(Event::Type::kTerminated));
    EXPECT_TRUE(st->IsTerminated());
    // A stream cut off by the peer's end of input is cancelled, not failed with EOF.
    if (std::string(c.name) == "peer EOF") { EXPECT_EQ(Text(st->TermErr()), "context canceled"); }
    EXPECT_FALSE(r.m.WantsInput());
    // A terminated machine answers with its termination error whatever its role, and not with the
    // null that means try again.
    auto next = r.m.NewClientStream("/x");
    ASSERT_FALSE(next);
    EXPECT_EQ(Text(next.error()), c.want);
  }
}

// Soft and hard cancel, with and without a send in progress and a grace period.
TEST(Machine, CancelCases) {
  enum class Busy { kIdle, kSending };
  struct Case {
    const char* name;
    Options opts;
    Role role;
    bool invoked;  // client: the Invoke was written
    Busy busy;
    std::function<void(Rig&, StreamState&)> after;  // what happens after the cancel
    bool conn_kept;
    bool cancel_sent;
  };
  // Reports the pending answer as written without going through Out, whose result would be lost
  // here. The Cancel this releases then stays in Output for the check further down.
  auto finish_write = [](Rig& r, StreamState&) { r.m.Written(r.m.Output().size()); };
  auto grace_over = [](Rig& r, StreamState&) { r.m.Tick(r.now + 50ms); };
  // The connection is lost in three situations: SoftCancel is off, the client never wrote its
  // Invoke, or the stream is still sending when the cancel, or its grace period if there is one,
  // runs out. In each of them no Cancel packet goes out.
  std::vector<Case> cases = {
      {"soft, server, idle", SoftOpts(), Role::kServer, true, Busy::kIdle, nullptr, true, true},
      {"soft, client invoked", SoftOpts(), Role::kClient, true, Busy::kIdle, nullptr, true, true},
      {"soft, client not invoked: hard", SoftOpts(), Role::kClient, false, Busy::kIdle, nullptr, false, false},
      {"soft finds the stream sending, no grace", SoftOpts(), Role::kServer, true, Busy::kSending, nullptr, false,
       false},
      {"soft finds the stream sending, the send ends in the grace", SoftOpts(50ms), Role::kServer, true,
       Busy::kSending, finish_write, true, true},
      {"soft finds the stream sending past the grace", SoftOpts(50ms), Role::kServer, true, Busy::kSending,
       grace_over, false, false},
      {"hard", Options{}, Role::kServer, true, Busy::kIdle, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.role, c.opts);
    StreamRef st;
    if (c.role == Role::kServer) {
      st = r.Invoke(1);
    } else {
      auto made = r.m.NewClientStream("/svc/M");
      ASSERT_TRUE(made && *made);
      st = *made;
      if (c.invoked) { ASSERT_FALSE(r.m.RawWrite(*st, Kind::Invoke, Str("/svc/M"))); }
      ASSERT_FALSE(r.m.Flush(*st));
      // Marks the flushed Invoke as written, so the client stream is idle and a soft cancel does
      // not find it sending.
      r.Out();
    }
    ASSERT_TRUE(st);
    if (c.busy == Busy::kSending) {
      ASSERT_FALSE(r.m.MsgSend(*st, BytesMessage("big answer"), vreltest::Bytes()));
      ASSERT_TRUE(st->Sending());  // flushed, not yet written
    }
    r.m.Cancel(*st, context::Canceled(), r.now);
    r.Drain();
    // During the grace period the cancel is undecided: the connection lives, and NextDeadline
    // tells the driver when to give up on the send.
    if (c.opts.SoftCancelGrace > 0ns && c.busy == Busy::kSending) {
      EXPECT_FALSE(r.m.Terminated());
      ASSERT_TRUE(r.m.NextDeadline());
      EXPECT_EQ(*r.m.NextDeadline(), r.now + 50ms);
      // Writes are stopped meanwhile.
      EXPECT_EQ(Text(r.m.MsgSend(*st, BytesMessage("more"), vreltest::Bytes())), "context canceled");
      EXPECT_EQ(Text(r.m.CloseSend(*st)), "context canceled");
    }
    if (c.after) c.after(r, *st);
    r.Drain();
    EXPECT_EQ(!r.m.Terminated(), c.conn_kept);
    if (!c.conn_kept) { EXPECT_EQ(Text(r.m.TermErr()), "context canceled"); }
    bool cancel_sent = false;
    // Output is empty once the connection is terminated, so this loop finds no Cancel in those
    // cases. Where one was sent, Out also marks it written, which the IsFinished check below
    // needs.
    for (const auto& p : r.Out()) {
      if (p.kind == Kind::Cancel) {
        cancel_sent = true;
        EXPECT_TRUE(p.Control);
        EXPECT_EQ(p.Id.Stream, st->ID());
      }
    }
    EXPECT_EQ(cancel_sent, c.cancel_sent);
    EXPECT_TRUE(st->IsFinished());
    EXPECT_EQ(Text(st->TermErr()), "context canceled");
    if (c.conn_kept) {
      // The connection serves the next call.
      if (c.role == Role::kServer) {
        StreamRef next = r.Invoke(2);
        ASSERT_TRUE(next);
      } else {
        auto next = r.m.NewClientStream("/svc/M");
        ASSERT_TRUE(next && *next);
        EXPECT_EQ((*next)->ID(), 2u);
      }
    }
  }
}

// The Cancel packet of stream 3, message 1 is 0x89 0x03 0x01 0x00.
TEST(Machine, CancelPacketBytes) {
  Rig r(Role::kServer, SoftOpts());
  StreamRef st = r.Invoke(3);
  ASSERT_TRUE(st);
  r.m.Cancel(*st, {}, r.now);
  // The message ID is 1 because each side counts its own packets: the peer's Invoke does not use
  // up a number of the server's. No Flush call is needed, as a Cancel sets the flush point itself.
  auto out = r.m.Output();
  EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes({0x89, 0x03, 0x01, 0x00}));
}

// A stream that terminates while its receive runs finishes only once the receive has returned;
// until then no next stream starts.
TEST(Machine, StreamFinishingWhileAReceiveRuns) {
  {
    SCOPED_TRACE("waiting receive, the peer closes");
    Rig r(Role::kServer);
    StreamRef st = r.Invoke(1);
    EXPECT_EQ(r.m.Receive(*st).status, Status::kWait);
    EXPECT_TRUE(st->Receiving());
    r.Send(Kind::Close, 1, 2);
    EXPECT_TRUE(st->IsTerminated());
    EXPECT_FALSE(st->IsFinished());
    EXPECT_FALSE(r.m.Unblocked());
    // Accept succeeds although stream 1 is unfinished; the acceptance only becomes active once
    // that stream has finished, so the Invoke fed next has to wait.
    ASSERT_FALSE(r.m.Accept(r.now));
    r.Send(Kind::Invoke, 2, 1, Str("/svc/B"));
    EXPECT_FALSE(r.Take(Event::Type::kInvoked));  // waits for the previous stream
    // This call returns the close and thereby ends the receive. That finishes stream 1, starts the
    // pending acceptance and dispatches the held Invoke, all before it returns.
    auto got = r.m.Receive(*st);
    ASSERT_EQ(got.status, Status::kClosed);
    EXPECT_EQ(Text(got.err), "EOF");
    EXPECT_TRUE(st->IsFinished());
    r.Drain();
    EXPECT_TRUE(r.Take(Event::Type::kFinished));
    auto ev = r.Take(Event::Type::kInvoked);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->stream->ID(), 2u);
  }
  {
    SCOPED_TRACE("message held, the stream is cancelled");
    Rig r(Role::kClient, SoftOpts());
    StreamRef st = r.Call();
    ASSERT_FALSE(r.m.CloseSend(*st));
    r.Out();
    r.Send(Kind::Message, 1, 1, Str("answer"));
    auto got = r.m.Receive(*st);
    ASSERT_EQ(got.status, Status::kMessage);
    r.m.Cancel(*st, context::Canceled(), r.now);
    EXPECT_TRUE(st->IsTerminated());
    EXPECT_FALSE(st->IsFinished());
    // The data stays valid until the receiver is done with it.
    EXPECT_EQ(Bytes(got.data.begin(), got.data.end()), Str("answer"));
    auto next = r.m.NewClientStream("/svc/M");
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, nullptr);
    // Writing the Cancel removes one obstacle to finishing, but the message data is still lent
    // out, so the stream has to wait for ReceiveDone as well.
    EXPECT_EQ(r.Out().size(), 1u);  // the Cancel
    EXPECT_FALSE(st->IsFinished());
    r.m.ReceiveDone(*st);
    EXPECT_TRUE(st->IsFinished());
    next = r.m.NewClientStream("/svc/M");
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->ID(), 2u);
  }
}

// A message goes out in frames of the split size, the last one marked done, all with the
// message's ID; the counters see every data byte.
TEST(Machine, SplitSizes) {
  struct Case {
    int split;
    size_t size;
    std::vector<size_t> frames;
  };
  // A positive split is the largest frame payload, 0 selects 65536 and -1 turns splitting off. For
  // 20000 bytes at 7936, two full frames carry 15872 and the last one 4128. An empty message still
  // needs one frame, or the peer would never see it.
  std::vector<Case> cases = {
      {7936, 20000, {7936, 7936, 4128}},
      {0, 70000, {65536, 4464}},
      {-1, 200000, {200000}},
      {7936, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.split);
    vrelstats::Stats stats;
    Options o;
    o.Stream.SplitSize = c.split;
    // The callback hands out a pointer to a local, so stats is declared before the Rig and
    // outlives the machine that counts into it.
    o.Internal.statsCB = [&stats](std::string_view) { return &stats; };
    Rig r(Role::kServer, o);
    StreamRef st = r.Invoke(1);
    ASSERT_TRUE(st);
    ASSERT_FALSE(r.m.MsgSend(*st, BytesMessage(std::string(c.size, 'q')), vreltest::Bytes()));
    std::span<const uint8_t> rest = r.m.Output();
    std::vector<size_t> sizes;
    bool done = false;
    while (!rest.empty()) {
      auto fr = vrelwire::ParseFrame(rest);
      ASSERT_TRUE(fr.complete);
      // done holds the previous frame's flag, so this fails if any frame follows the one marked
      // last; the check after the loop makes sure there was one.
      EXPECT_FALSE(done) << "a frame after the last one";
      EXPECT_EQ(fr.frame.Id, (vrelwire::ID{1, 1}));
      EXPECT_EQ(fr.frame.kind, Kind::Message);
      sizes.push_back(fr.frame.Data.size());
      done = fr.frame.Done;
      rest = fr.rest;
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(sizes, c.frames);
    // Only payload counts, without frame headers, and it counts when the message is sent: this
    // test never reports any bytes as written.
    EXPECT_EQ(stats.Written.load(), c.size);
  }
}

TEST(Machine, WriterThresholdFlushesAndNewStreamDropsUnflushed) {
  Options opts;
  opts.WriterBufferSize = 16;
  opts.Stream.SplitSize = 8;
  Rig r(Role::kClient, opts);
  StreamRef st = r.Call();
  EXPECT_TRUE(r.m.Output().empty());  // the Invoke frame is below the threshold
  ASSERT_FALSE(r.m.RawWrite(*st, Kind::Message, Bytes(20, 'x')));
  auto out = r.Out();
  // The Invoke is followed by payloads of 8, 8 and 4 bytes. The check asks for at least three
  // frames because Output ends at the last flush point, and frames behind it do not show.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0].kind, Kind::Invoke);
  EXPECT_EQ(out[1].Data.size(), 8u);  // split at 8 bytes
  // Unflushed bytes of a stream are dropped by the next one.
  ASSERT_FALSE(r.m.Close(*st));
  r.Out();
  StreamRef s2 = r.Call();
  ASSERT_TRUE(s2);
  auto s3 = r.m.NewClientStream("/x");
  // The second stream is still alive, so the request succeeds with a null stream.
  EXPECT_TRUE(s3 && !*s3);
}

TEST(Machine, StreamOutlivesItsMachine) {
  // Declared outside the block so that this reference is the one left when the Rig goes. The
  // machine's destructor terminates the stream, and the shared state stays readable afterwards.
  StreamRef kept;
  {
    Rig r(Role::kClient);
    kept = r.Call();
    ASSERT_TRUE(kept);
  }
  EXPECT_TRUE(kept->IsTerminated());
  EXPECT_EQ(Text(kept->TermErr()), "manager closed: Close called");
}

}  // namespace
}  // namespace vrelmanager
