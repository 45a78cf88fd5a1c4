#include "vrel/vrelmanager/manager.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/net/net.h"
#include "testutil/vreltest/vreltest.h"
#include "vrel/vrelmetadata/metadata.h"

namespace vrelmanager {
namespace {

using vrelwire::Kind;
using vreltest::BytesMessage;
using Bytes = std::vector<uint8_t>;

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The far end of a socket pair, speaking raw frames.
class Peer : public vrelwire::Source {
 public:
  // Reads packets of up to 32 MiB: SoftCancelFindingTheStreamBusy's answer is 16 MiB, and how much
  // of it is sent before the cancel stops it depends on the scheduler.
  explicit Peer(std::unique_ptr<net::FdConn> conn)
      : conn_(std::move(conn)), rd_(*this, {.MaximumBufferSize = 32 << 20}) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }

  void Send(Kind k, uint64_t stream, uint64_t msg, Bytes data = {}, bool control = false) {
    Bytes out;
    vrelwire::AppendFrame(out, {.Data = data, .Id = {stream, msg}, .kind = k, .Done = true, .Control = control});
    ASSERT_TRUE(conn_->Write(out));
  }
  errs::Result<vrelwire::Packet> Recv() { return rd_.ReadPacket(); }
  // Reads packets until one of kind k arrives.
  vrelwire::Packet RecvKind(Kind k) {
    for (;;) {
      auto p = Recv();
      EXPECT_TRUE(p) << p.error().Text();
      if (!p || p->kind == k) return p ? *p : vrelwire::Packet{};
    }
  }
  void Close() { conn_->Close(); }
  // Bytes wait to be read (within ten seconds).
  bool Readable() {
    pollfd fd{conn_->Fd(), POLLIN, 0};
    return ::poll(&fd, 1, 10000) == 1;
  }

 private:
  std::unique_ptr<net::FdConn> conn_;
  vrelwire::Reader rd_;
};

// A socket without interruptible reads: the reader thread reads everything.
class PlainStream final : public net::ByteStream {
 public:
  explicit PlainStream(std::unique_ptr<net::FdConn> conn) : conn_(std::move(conn)) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  errs::Result<size_t> Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  errs::Error Close() override { return conn_->Close(); }

 private:
  std::unique_ptr<net::FdConn> conn_;
};

struct Pair {
  // interruptible: callers read the connection themselves where they can.
  explicit Pair(Options opts, bool interruptible) {
    auto sp = net::SocketPair();
    EXPECT_TRUE(sp);
    std::shared_ptr<vrel::Transport> tr;
    if (interruptible) {
      tr = std::move(sp->first);
    } else {
      tr = std::make_shared<PlainStream>(std::move(sp->first));
    }
    man = std::make_unique<Manager>(std::move(tr), opts);
    peer = std::make_unique<Peer>(std::move(sp->second));
  }
  std::unique_ptr<Manager> man;
  std::unique_ptr<Peer> peer;
};

std::string Text(const errs::Error& e) { return e ? e.Text() : "<none>"; }

// Every case runs with callers reading for themselves and with the reader thread reading all.
class ManagerTest : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Reading, ManagerTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Callers" : "ReaderThread"; });

TEST_P(ManagerTest, ClientStreamIdsAndOneStreamAtATime) {
  Pair p({}, GetParam());
  EXPECT_TRUE(p.man->Unblocked()->IsSet());
  for (uint64_t want = 1; want <= 3; ++want) {
    auto st = p.man->NewClientStream(context::Background(), "/svc/M");
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ((*st)->ID(), want);
    EXPECT_FALSE(p.man->Unblocked()->IsSet());
    ASSERT_FALSE((*st)->RawWrite(Kind::Invoke, Str("/svc/M")));
    ASSERT_FALSE((*st)->CloseSend());
    auto inv = p.peer->RecvKind(Kind::Invoke);
    EXPECT_EQ(inv.Id.Stream, want);
    p.peer->RecvKind(Kind::CloseSend);

    // While this stream lives, a second one waits, and gives up with its context.
    auto [ctx, cancel] = context::WithCancel(context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel();
    });
    auto blocked = p.man->NewClientStream(ctx, "/svc/M");
    canceller.join();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().Text(), "context canceled");

    p.peer->Send(Kind::Message, want, 1, Str("resp"));
    p.peer->Send(Kind::CloseSend, want, 2);
    BytesMessage m;
    ASSERT_FALSE((*st)->MsgRecv(m, vreltest::Bytes()));
    EXPECT_EQ(m.Text(), "resp");
    (*st)->Finished().Wait();
    EXPECT_FALSE((*st)->Close());
    p.man->Unblocked()->Wait();
  }
  EXPECT_FALSE(p.man->Closed().IsSet());
  EXPECT_FALSE(p.man->Close());
  auto after = p.man->NewClientStream(context::Background(), "/svc/M");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "manager closed: Close called");
}

TEST_P(ManagerTest, MetadataPairsWithItsInvoke) {
  Pair p({}, GetParam());
  Bytes md;
  vrelmetadata::AppendEntry(md, "k", "v");
  p.peer->Send(Kind::InvokeMetadata, 1, 1, md);
  p.peer->Send(Kind::Invoke, 1, 2, Str("/svc/A"));
  auto s1 = p.man->NewServerStream(context::Background());
  ASSERT_TRUE(s1) << s1.error().Text();
  EXPECT_EQ(s1->rpc, "/svc/A");
  const auto* got = vrelmetadata::Get(s1->stream->Context());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->at("k"), "v");
  ASSERT_FALSE(s1->stream->CloseSend());
  p.peer->Send(Kind::CloseSend, 1, 3);
  s1->stream->Finished().Wait();

  // Metadata of stream 5 does not reach the Invoke of stream 6.
  p.peer->Send(Kind::InvokeMetadata, 5, 1, md);
  p.peer->Send(Kind::Invoke, 6, 1, Str("/svc/B"));
  auto s6 = p.man->NewServerStream(context::Background());
  ASSERT_TRUE(s6);
  EXPECT_EQ(s6->stream->ID(), 6u);
  EXPECT_EQ(vrelmetadata::Get(s6->stream->Context()), nullptr);

}

TEST_P(ManagerTest, LateMessageOfOlderStreamIsDropped) {
  Pair p({}, GetParam());
  auto s1 = p.man->NewClientStream(context::Background(), "/svc/M");
  ASSERT_TRUE(s1);
  ASSERT_FALSE((*s1)->Close());  // the client gives up on stream 1
  auto s2 = p.man->NewClientStream(context::Background(), "/svc/M");
  ASSERT_TRUE(s2);
  EXPECT_EQ((*s2)->ID(), 2u);
  p.peer->Send(Kind::Message, 1, 1, Str("stale"));
  p.peer->Send(Kind::Message, 2, 1, Str("fresh"));
  BytesMessage m;
  ASSERT_FALSE((*s2)->MsgRecv(m, vreltest::Bytes()));
  EXPECT_EQ(m.Text(), "fresh");
  EXPECT_FALSE(p.man->Closed().IsSet());
}

TEST_P(ManagerTest, BadMetadataFailsTheCallNotTheConnection) {
  Pair p({}, GetParam());
  p.peer->Send(Kind::InvokeMetadata, 1, 1, Bytes{0x12});
  auto s = p.man->NewServerStream(context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invalid data");
  EXPECT_FALSE(p.man->Closed().IsSet());
}

TEST_P(ManagerTest, InvokeCancelsRunningServerStream) {
  Pair p({}, GetParam());
  p.peer->Send(Kind::Invoke, 1, 1, Str("/svc/A"));
  auto s1 = p.man->NewServerStream(context::Background());
  ASSERT_TRUE(s1);
  p.peer->Send(Kind::Invoke, 2, 1, Str("/svc/B"));
  BytesMessage m;
  EXPECT_EQ(Text(s1->stream->MsgRecv(m, vreltest::Bytes())), "context canceled");
  auto s2 = p.man->NewServerStream(context::Background());
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->rpc, "/svc/B");
  EXPECT_TRUE(s1->stream->IsFinished());
}

TEST_P(ManagerTest, PacketsBeforeTheirStreamIsInstalledWait) {
  Pair p({}, GetParam());
  // Invoke and its message arrive together; the message waits for NewServerStream.
  p.peer->Send(Kind::Invoke, 1, 1, Str("/svc/A"));
  p.peer->Send(Kind::Message, 1, 2, Str("req"));
  p.peer->Send(Kind::CloseSend, 1, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto s = p.man->NewServerStream(context::Background());
  ASSERT_TRUE(s);
  BytesMessage m;
  ASSERT_FALSE(s->stream->MsgRecv(m, vreltest::Bytes()));
  EXPECT_EQ(m.Text(), "req");
  ASSERT_FALSE(s->stream->MsgSend(BytesMessage("resp"), vreltest::Bytes()));
  ASSERT_FALSE(s->stream->CloseSend());
  s->stream->Finished().Wait();
  EXPECT_EQ(p.peer->RecvKind(Kind::Message).Data, Str("resp"));
  p.peer->RecvKind(Kind::CloseSend);
}

TEST_P(ManagerTest, InactivityTimeout) {
  Options opts;
  opts.InactivityTimeout = std::chrono::milliseconds(30);
  Pair p(opts, GetParam());
  auto s = p.man->NewServerStream(context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context deadline exceeded");
  EXPECT_FALSE(p.man->Closed().IsSet());
  // The semaphore is free again.
  p.peer->Send(Kind::Invoke, 1, 1, Str("/svc/A"));
  auto again = p.man->NewServerStream(context::Background());
  ASSERT_TRUE(again) << again.error().Text();
}

TEST_P(ManagerTest, PeerEofTerminatesAndCancelsStream) {
  Pair p({}, GetParam());
  p.peer->Send(Kind::Invoke, 1, 1, Str("/svc/A"));
  auto s = p.man->NewServerStream(context::Background());
  ASSERT_TRUE(s);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    p.peer->Close();
  });
  BytesMessage m;
  EXPECT_EQ(Text(s->stream->MsgRecv(m, vreltest::Bytes())), "context canceled");
  closer.join();
  p.man->Closed().Wait();
  errs::Error term = p.man->Closed().Err();
  EXPECT_TRUE(kManagerClosed.Has(term));
  EXPECT_TRUE(errs::Is(term, errs::Eof()));
  EXPECT_EQ(term.Text(), "manager closed: EOF");
  auto next = p.man->NewServerStream(context::Background());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Text(), "manager closed: EOF");
}

TEST_P(ManagerTest, SoftCancelKeepsConnection) {
  Options opts;
  opts.SoftCancel = true;
  Pair p(opts, GetParam());
  p.peer->Send(Kind::Invoke, 1, 1, Str("/svc/A"));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto s = p.man->NewServerStream(ctx);
  ASSERT_TRUE(s);
  cancel();
  auto pkt = p.peer->RecvKind(Kind::Cancel);
  EXPECT_TRUE(pkt.Control);
  EXPECT_EQ(pkt.Id.Stream, 1u);
  s->stream->Finished().Wait();
  EXPECT_FALSE(p.man->Closed().IsSet());

  p.peer->Send(Kind::Invoke, 2, 1, Str("/svc/B"));
  auto s2 = p.man->NewServerStream(context::Background());
  ASSERT_TRUE(s2) << s2.error().Text();
  EXPECT_EQ(s2->rpc, "/svc/B");
}

TEST_P(ManagerTest, SoftCancelWithGrace) {
  Options opts;
  opts.SoftCancel = true;
  opts.SoftCancelGrace = std::chrono::seconds(5);
  Pair p(opts, GetParam());
  p.peer->Send(Kind::Invoke, 1, 1, Str("/svc/A"));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto s = p.man->NewServerStream(ctx);
  ASSERT_TRUE(s);
  cancel();
  EXPECT_TRUE(p.peer->RecvKind(Kind::Cancel).Control);
  s->stream->Finished().Wait();
  EXPECT_FALSE(p.man->Closed().IsSet());
}

TEST_P(ManagerTest, HardCancelClosesConnection) {
  Pair p({}, GetParam());  // soft cancel off
  p.peer->Send(Kind::Invoke, 1, 1, Str("/svc/A"));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto s = p.man->NewServerStream(ctx);
  ASSERT_TRUE(s);
  cancel();
  p.man->Closed().Wait();
  EXPECT_EQ(p.man->Closed().Err().Text(), "context canceled");
  EXPECT_FALSE(p.peer->Recv());
}

TEST_P(ManagerTest, ClientCancelledBeforeInvokeIsHard) {
  Options opts;
  opts.SoftCancel = true;
  Pair p(opts, GetParam());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto st = p.man->NewClientStream(ctx, "/svc/M");
  ASSERT_TRUE(st);
  cancel();  // nothing written yet: the peer can only learn of it by the close
  p.man->Closed().Wait();
  EXPECT_EQ(p.man->Closed().Err().Text(), "context canceled");
}

TEST_P(ManagerTest, ClientReceivingInvokeFails) {
  Pair p({}, GetParam());
  auto st = p.man->NewClientStream(context::Background(), "/svc/M");
  ASSERT_TRUE(st);
  p.peer->Send(Kind::Invoke, 5, 1, Str("/evil"));
  p.man->Closed().Wait();
  EXPECT_EQ(p.man->Closed().Err().Text(), "manager closed: protocol error: invoke on client connection");
  BytesMessage m;
  EXPECT_TRUE((*st)->MsgRecv(m, vreltest::Bytes()));
}

TEST_P(ManagerTest, ProtocolErrorsEndTheConnection) {
  // Each script runs once the server stream of the Invoke of stream 2 is installed.
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    std::string want;
  };
  std::vector<Case> cases = {
      {"invoke on the current stream", [](Peer& peer) { peer.Send(Kind::Invoke, 2, 2, Str("/a")); },
       "manager closed: protocol error: invoke on existing stream"},
      {"unassigned kind", [](Peer& peer) { peer.Send(Kind(9), 2, 2); },
       "manager closed: internal error: unknown packet kind: Kind(9)"},
      {"id goes back", [](Peer& peer) { peer.Send(Kind::Message, 1, 1); },
       "manager closed: protocol error: id monotonicity violation (fr:<id s:1 m:1> r:<id s:2 m:2>)"},
  };
  for (const auto& c : cases) {
    Pair p({}, GetParam());
    p.peer->Send(Kind::Invoke, 2, 1, Str("/a"));
    auto s = p.man->NewServerStream(context::Background());
    ASSERT_TRUE(s) << c.name;
    c.script(*p.peer);
    p.man->Closed().Wait();
    EXPECT_EQ(p.man->Closed().Err().Text(), c.want) << c.name;
  }
}

// A packet for a stream that was never invoked cannot wait for its stream: the connection would
// stop being read and its close would go unseen. It ends the connection at once.
TEST_P(ManagerTest, PacketsOfStreamsNeverInvokedEndTheConnection) {
  const std::string want = "manager closed: protocol error: packet for a stream that was never invoked (s:3)";
  struct Case {
    const char* name;
    bool running;  // stream 2 is invoked and running first
    Bytes metadata;  // sent for stream 3 first when not empty
    Kind kind;
  };
  Bytes md;
  vrelmetadata::AppendEntry(md, "k", "v");
  std::vector<Case> cases = {
      {"message, no stream yet", false, {}, Kind::Message},
      {"kind 0, no stream yet", false, {}, Kind(0)},
      {"close-send, no stream yet", false, {}, Kind::CloseSend},
      {"message after another stream", true, {}, Kind::Message},
      {"close-send after another stream", true, {}, Kind::CloseSend},
      {"message after metadata alone", false, md, Kind::Message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p({}, GetParam());
    if (c.running) {
      p.peer->Send(Kind::Invoke, 2, 1, Str("/a"));
      auto s = p.man->NewServerStream(context::Background());
      ASSERT_TRUE(s);
    }
    if (!c.metadata.empty()) p.peer->Send(Kind::InvokeMetadata, 3, 1, c.metadata);
    p.peer->Send(c.kind, 3, 2);
    // Bounded: a manager that waits for the stream ends this call only with the deadline.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
    auto next = p.man->NewServerStream(ctx);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().Text(), want);
    EXPECT_TRUE(p.man->Closed().IsSet());
    EXPECT_FALSE(p.peer->Recv()) << "the connection is closed";
  }
}

// A client waiting for its answer (reading the connection itself where it can) gives up with its
// context; the soft cancel keeps the connection for the next call.
TEST_P(ManagerTest, ClientWaitingForAnswerEndsWithItsContext) {
  Options opts;
  opts.SoftCancel = true;
  Pair p(opts, GetParam());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto st = p.man->NewClientStream(ctx, "/svc/M");
  ASSERT_TRUE(st);
  ASSERT_FALSE((*st)->RawWrite(Kind::Invoke, Str("/svc/M")));
  ASSERT_FALSE((*st)->CloseSend());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  BytesMessage m;
  EXPECT_EQ(Text((*st)->MsgRecv(m, vreltest::Bytes())), "context canceled");
  canceller.join();
  EXPECT_TRUE(p.peer->RecvKind(Kind::Cancel).Control);
  (*st)->Finished().Wait();
  EXPECT_FALSE(p.man->Closed().IsSet());

  // The next call is answered, twice in a row (the second finds the reading turn lent).
  for (uint64_t id = 2; id <= 3; ++id) {
    auto next = p.man->NewClientStream(context::Background(), "/svc/M");
    ASSERT_TRUE(next) << next.error().Text();
    ASSERT_EQ((*next)->ID(), id);
    ASSERT_FALSE((*next)->RawWrite(Kind::Invoke, Str("/svc/M")));
    ASSERT_FALSE((*next)->CloseSend());
    EXPECT_EQ(p.peer->RecvKind(Kind::Invoke).Id.Stream, id);
    p.peer->Send(Kind::Message, id, 1, Str("answer"));
    p.peer->Send(Kind::CloseSend, id, 2);
    ASSERT_FALSE((*next)->MsgRecv(m, vreltest::Bytes()));
    EXPECT_EQ(m.Text(), "answer");
    ASSERT_FALSE((*next)->Close());
    (*next)->Finished().Wait();
  }
}

// Packets that nobody waits for are still seen once callers stop reading: the peer's cancel
// of a call whose handler is busy, and the peer's close of an idle connection.
TEST_P(ManagerTest, UnawaitedPacketsAreSeen) {
  Pair p({}, GetParam());
  p.peer->Send(Kind::Invoke, 1, 1, Str("/svc/A"));
  p.peer->Send(Kind::Message, 1, 2, Str("req"));
  auto s = p.man->NewServerStream(context::Background());
  ASSERT_TRUE(s);
  BytesMessage m;
  ASSERT_FALSE(s->stream->MsgRecv(m, vreltest::Bytes()));
  p.peer->Send(Kind::Cancel, 1, 3, {}, true);
  s->stream->Finished().Wait();  // the handler never reads again
  EXPECT_TRUE(s->stream->Context().Done());

  p.peer->Send(Kind::Invoke, 2, 1, Str("/svc/B"));
  p.peer->Send(Kind::CloseSend, 2, 2);
  auto s2 = p.man->NewServerStream(context::Background());
  ASSERT_TRUE(s2);
  ASSERT_FALSE(s2->stream->MsgSend(BytesMessage("resp"), vreltest::Bytes()));
  ASSERT_FALSE(s2->stream->CloseSend());
  s2->stream->Finished().Wait();
  EXPECT_EQ(p.peer->RecvKind(Kind::Message).Data, Str("resp"));
  p.peer->Close();
  p.man->Closed().Wait();
  EXPECT_EQ(p.man->Closed().Err().Text(), "manager closed: EOF");
}

// A stream kept after its connection is gone fails its calls and touches nothing of the connection.
TEST_P(ManagerTest, StreamOutlivesItsManager) {
  Pair p({}, GetParam());
  auto st = p.man->NewClientStream(context::Background(), "/svc/M");
  ASSERT_TRUE(st);
  ASSERT_FALSE((*st)->RawWrite(Kind::Invoke, Str("/svc/M")));
  p.peer->Send(Kind::Message, 1, 1, Str("answer"));
  BytesMessage m;
  ASSERT_FALSE((*st)->MsgRecv(m, vreltest::Bytes()));
  std::shared_ptr<vrelstream::Stream> kept = *st;
  p.man.reset();
  EXPECT_TRUE(kept->IsFinished());
  EXPECT_TRUE((*st)->MsgRecv(m, vreltest::Bytes()));
  EXPECT_TRUE(kept->MsgSend(BytesMessage("late"), vreltest::Bytes()));
}

// A soft cancel that finds the handler inside a send (it holds the stream's write lock while its
// long answer goes out) cannot send the Cancel: without a grace it closes the connection at once;
// with one it stops the send, and once the send has ended sends the Cancel and keeps the
// connection.
TEST_P(ManagerTest, SoftCancelFindingTheStreamBusy) {
  for (bool grace : {false, true}) {
    SCOPED_TRACE(grace ? "grace" : "no grace");
    Options opts;
    opts.SoftCancel = true;
    if (grace) opts.SoftCancelGrace = std::chrono::seconds(10);
    Pair p(opts, GetParam());
    p.peer->Send(Kind::Invoke, 1, 1, Str("/svc/A"));
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto s = p.man->NewServerStream(ctx);
    ASSERT_TRUE(s);
    BytesMessage big(std::string(16 << 20, 'x'));  // far more than a socket buffer holds
    std::thread handler([&, st = s->stream] { EXPECT_TRUE(st->MsgSend(big, vreltest::Bytes())); });
    // The answer's first bytes have come: the handler is inside its send.
    ASSERT_TRUE(p.peer->Readable());
    cancel();
    if (!grace) {
      p.man->Closed().Wait();
      EXPECT_EQ(p.man->Closed().Err().Text(), "context canceled");
    } else {
      // The peer takes what was sent; the stopped send ends, and the Cancel follows it.
      auto pkt = p.peer->RecvKind(Kind::Cancel);
      EXPECT_TRUE(pkt.Control);
      s->stream->Finished().Wait();
      EXPECT_FALSE(p.man->Closed().IsSet());
    }
    handler.join();
  }
}

TEST(Manager, ResetDetection) {
  EXPECT_TRUE(IsConnectionReset(errs::New("read tcp 1->2: Connection reset by peer")));
  EXPECT_TRUE(IsConnectionReset(errs::Wrap("outer", errs::New("An existing connection was forcibly closed by the remote host"))));
  EXPECT_FALSE(IsConnectionReset(errs::Eof()));
  EXPECT_FALSE(IsConnectionReset(errs::Error()));
}

}  // namespace
}  // namespace vrelmanager
