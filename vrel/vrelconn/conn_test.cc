#include "vrel/vrelconn/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/net/net.h"
#include "testutil/vreltest/vreltest.h"
#include "vrel/vrelmetadata/metadata.h"

namespace vrelconn {
namespace {

using vrelwire::Kind;
using vreltest::BytesMessage;
using Bytes = std::vector<uint8_t>;

// The server end of a socket pair, answering by script.
class Peer : public vrelwire::Source {
 public:
  explicit Peer(std::unique_ptr<net::FdConn> c) : c_(std::move(c)), rd_(*this, {}) {}
  errs::Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  vrelwire::Packet Recv() {
    auto p = rd_.ReadPacket();
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : vrelwire::Packet{};
  }
  void Send(Kind k, uint64_t s, uint64_t m, Bytes data = {}) {
    Bytes out;
    vrelwire::AppendFrame(out, {.Data = data, .Id = {s, m}, .kind = k, .Done = true});
    ASSERT_TRUE(c_->Write(out));
  }
  // Reads packets until one of kind k (or the end) arrives.
  std::optional<vrelwire::Packet> RecvKind(Kind k) {
    for (;;) {
      auto p = rd_.ReadPacket();
      if (!p) return std::nullopt;
      if (p->kind == k) return *p;
    }
  }
  void Close() { EXPECT_FALSE(c_->Close()); }
  // The answer and its CloseSend in one write, as the server sends them; false once the client
  // has gone.
  bool Answer(uint64_t s, const Bytes& data) {
    Bytes out;
    vrelwire::AppendFrame(out, {.Data = data, .Id = {s, 1}, .kind = Kind::Message, .Done = true});
    vrelwire::AppendFrame(out, {.Data = {}, .Id = {s, 2}, .kind = Kind::CloseSend, .Done = true});
    return c_->Write(out).has_value();
  }

 private:
  std::unique_ptr<net::FdConn> c_;
  vrelwire::Reader rd_;
};

struct Fixture {
  explicit Fixture(Options opts = {}) {
    auto sp = net::SocketPair();
    EXPECT_TRUE(sp);
    conn = std::make_unique<Conn>(std::shared_ptr<vrel::Transport>(std::move(sp->first)), std::move(opts));
    peer = std::make_unique<Peer>(std::move(sp->second));
  }
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Peer> peer;
};

TEST(Conn, UnaryCallPacketsAndAnswer) {
  Options opts;
  opts.CollectStats = true;
  Fixture f(opts);
  std::thread server([&] {
    // Without metadata: Invoke, Message, CloseSend, in that order, all of stream 1.
    auto inv = f.peer->Recv();
    EXPECT_EQ(inv.kind, Kind::Invoke);
    EXPECT_EQ(std::string(inv.Data.begin(), inv.Data.end()), "/svc/M");
    auto msg = f.peer->Recv();
    EXPECT_EQ(msg.kind, Kind::Message);
    EXPECT_EQ(msg.Data, Bytes({'h', 'i'}));
    EXPECT_EQ(f.peer->Recv().kind, Kind::CloseSend);
    EXPECT_EQ(inv.Id, (vrelwire::ID{1, 1}));
    EXPECT_EQ(msg.Id, (vrelwire::ID{1, 2}));
    f.peer->Send(Kind::Message, 1, 1, {'o', 'k'});
    f.peer->Send(Kind::CloseSend, 1, 2);

    // With metadata: InvokeMetadata first; then the server fails the call with a code. (The
    // client's Close of stream 1 may come first, when it ran before our CloseSend arrived.)
    auto md = f.peer->Recv();
    if (md.kind == Kind::Close && md.Id.Stream == 1) md = f.peer->Recv();
    EXPECT_EQ(md.kind, Kind::InvokeMetadata);
    EXPECT_EQ(md.Id.Stream, 2u);
    auto pairs = vrelmetadata::Decode(md.Data);
    EXPECT_TRUE(pairs && pairs->at("experiment") == "ab");
    EXPECT_EQ(f.peer->Recv().kind, Kind::Invoke);
    EXPECT_EQ(f.peer->Recv().kind, Kind::Message);
    EXPECT_EQ(f.peer->Recv().kind, Kind::CloseSend);
    f.peer->Send(Kind::Error, 2, 1, vrelwire::MarshalError(errs::WithCode(errs::New("nope"), 5)));
  });
  BytesMessage req("hi"), resp;
  ASSERT_FALSE(f.conn->Invoke({}, "/svc/M", vreltest::Bytes(), req, resp));
  EXPECT_EQ(resp.Text(), "ok");

  context::Context ctx = vrelmetadata::Add(context::Background(), "experiment", "ab");
  errs::Error err = f.conn->Invoke(ctx, "/svc/M", vreltest::Bytes(), req, resp);
  EXPECT_EQ(err.Text(), "nope");
  EXPECT_EQ(errs::FindCode(err), 5u);
  server.join();

  auto stats = f.conn->Stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats["/svc/M"].Read, 2u + 12u);  // "ok" and the error payload
  f.conn->Unblocked()->Wait();
  EXPECT_FALSE(f.conn->Closed().IsSet());
  EXPECT_FALSE(f.conn->Close());
  EXPECT_TRUE(f.conn->Closed().IsSet());
}

TEST(Conn, NewStreamAndNoStatsByDefault) {
  Fixture f;
  auto st = f.conn->NewStream({}, "/svc/S", vreltest::Bytes());
  ASSERT_TRUE(st);
  ASSERT_FALSE((*st)->MsgSend(BytesMessage("a"), vreltest::Bytes()));  // flushes Invoke and Message
  EXPECT_EQ(f.peer->Recv().kind, Kind::Invoke);
  EXPECT_EQ(f.peer->Recv().kind, Kind::Message);
  ASSERT_FALSE((*st)->Close());
  EXPECT_EQ(f.peer->Recv().kind, Kind::Close);
  EXPECT_TRUE(f.conn->Stats().empty());
}

TEST(Conn, EncodingFailureSendsNothingAndClosesTheStream) {
  class Failing : public vrel::Encoding {
   public:
    errs::Result<std::vector<uint8_t>> Marshal(const vrel::Message&) const override {
      return errs::Unexpected(errs::New("cannot encode"));
    }
    errs::Error Unmarshal(std::span<const uint8_t>, vrel::Message&) const override { return {}; }
  } enc;
  Fixture f;
  BytesMessage req("x"), resp;
  EXPECT_EQ(f.conn->Invoke({}, "/svc/M", enc, req, resp).Text(), "cannot encode");
  EXPECT_EQ(f.peer->Recv().kind, Kind::Close);  // the only packet: the stream's close
  f.conn->Unblocked()->Wait();
}

// Answers every call with its request, one after the other, until the client closes.
void Echo(Peer& peer) {
  for (;;) {
    auto msg = peer.RecvKind(Kind::Message);
    if (!msg || !peer.Answer(msg->Id.Stream, msg->Data)) return;
  }
}

// Several threads share one connection; every caller gets its own answer (run under
// ThreadSanitizer too: the callers take the reading and writing in turns).
TEST(Conn, ConcurrentCallersGetTheirOwnAnswers) {
  Fixture f;
  std::thread server([&] { Echo(*f.peer); });
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        BytesMessage req(text), resp;
        if (f.conn->Invoke({}, "/svc/Echo", vreltest::Bytes(), req, resp) || resp.Text() != text) bad++;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(f.conn->IsUnblocked());
  EXPECT_FALSE(f.conn->Close());
  server.join();
}

// A caller waiting for its answer gives up with its context: the soft cancel sends Cancel and
// keeps the connection, and the next call is answered (the late answer of the cancelled call is
// dropped).
TEST(Conn, CallerWaitingForAnswerEndsWithItsContext) {
  Options opts;
  opts.Manager.SoftCancel = true;
  opts.Manager.SoftCancelGrace = std::chrono::seconds(10);
  Fixture f(opts);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(f.peer->RecvKind(Kind::CloseSend));  // the call is out
    // The caller may not have seen its write end yet: the grace lets the cancel wait for it
    // (without one, a cancel that finds the stream sending closes the connection).
    cancel();
    auto c = f.peer->RecvKind(Kind::Cancel);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Control);
    EXPECT_EQ(c->Id.Stream, 1u);
    f.peer->Send(Kind::Message, 1, 1, {'l', 'a', 't', 'e'});  // too late: dropped
    Echo(*f.peer);
  });
  BytesMessage req("a"), resp;
  EXPECT_EQ(f.conn->Invoke(ctx, "/svc/M", vreltest::Bytes(), req, resp).Text(), "context canceled");
  EXPECT_FALSE(f.conn->Closed().IsSet());
  BytesMessage next("b");
  ASSERT_FALSE(f.conn->Invoke({}, "/svc/M", vreltest::Bytes(), next, resp));
  EXPECT_EQ(resp.Text(), "b");
  EXPECT_FALSE(f.conn->Close());
  canceller.join();
}

// A stream the caller drives itself ends with its context as a call does: the receive wakes with
// the cancel, the peer gets the Cancel, and the connection serves the next call.
TEST(Conn, NewStreamEndsWithItsContext) {
  Options opts;
  opts.Manager.SoftCancel = true;
  opts.Manager.SoftCancelGrace = std::chrono::seconds(10);
  Fixture f(opts);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto st = f.conn->NewStream(ctx, "/svc/S", vreltest::Bytes());
  ASSERT_TRUE(st);
  ASSERT_FALSE((*st)->MsgSend(BytesMessage("a"), vreltest::Bytes()));
  std::thread peer([&, cancel = cancel] {
    EXPECT_TRUE(f.peer->RecvKind(Kind::Message));
    cancel();
    auto c = f.peer->RecvKind(Kind::Cancel);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Id.Stream, 1u);
    Echo(*f.peer);
  });
  BytesMessage resp;
  EXPECT_EQ((*st)->MsgRecv(resp, vreltest::Bytes()).Text(), "context canceled");
  EXPECT_TRUE((*st)->MsgSend(BytesMessage("late"), vreltest::Bytes()));
  st->reset();
  BytesMessage req("b");
  ASSERT_FALSE(f.conn->Invoke({}, "/svc/M", vreltest::Bytes(), req, resp));
  EXPECT_EQ(resp.Text(), "b");
  EXPECT_FALSE(f.conn->Close());
  peer.join();
}

// A stream's context ends once the stream has finished, though the caller's never ends, and
// also when an unfinished handle goes: whoever lent the connection takes it back then.
TEST(Conn, NewStreamContextEndsWhenTheStreamFinishes) {
  Fixture f;
  std::thread server([&] { Echo(*f.peer); });
  {
    auto st = f.conn->NewStream({}, "/svc/S", vreltest::Bytes());
    ASSERT_TRUE(st);
    context::Context sctx = (*st)->Context();
    ASSERT_FALSE((*st)->MsgSend(BytesMessage("a"), vreltest::Bytes()));
    EXPECT_FALSE(sctx.Done());
    BytesMessage resp;
    ASSERT_FALSE((*st)->MsgRecv(resp, vreltest::Bytes()));
    EXPECT_EQ(resp.Text(), "a");
    EXPECT_TRUE((*st)->MsgRecv(resp, vreltest::Bytes()));  // the peer's CloseSend: the end
    ASSERT_FALSE((*st)->CloseSend());
    EXPECT_TRUE(f.conn->IsUnblocked());
    EXPECT_TRUE(sctx.Done());
  }
  {
    auto st = f.conn->NewStream({}, "/svc/S", vreltest::Bytes());
    ASSERT_TRUE(st);
    context::Context sctx = (*st)->Context();
    EXPECT_FALSE(sctx.Done());
    st->reset();
    EXPECT_TRUE(sctx.Done());
  }
  f.peer->Close();
  EXPECT_FALSE(f.conn->Close());
  server.join();
}

// A caller whose context ends while it waits for the previous call's stream gives up and holds
// nothing.
TEST(Conn, WaitingForThePreviousStreamEndsWithTheContext) {
  Fixture f;
  auto st = f.conn->NewStream({}, "/svc/S", vreltest::Bytes());
  ASSERT_TRUE(st);
  EXPECT_FALSE(f.conn->IsUnblocked());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  BytesMessage req("x"), resp;
  EXPECT_EQ(f.conn->Invoke(ctx, "/svc/M", vreltest::Bytes(), req, resp).Text(), "context canceled");
  canceller.join();
  ASSERT_FALSE((*st)->Close());
  EXPECT_TRUE(f.conn->IsUnblocked());
  EXPECT_TRUE(f.conn->Unblocked()->IsSet());
}

// With no call running, nothing reads the connection: the peer's close is seen when the pool
// asks, and a call on a closed connection fails with the reason.
TEST(Conn, IdlePeerCloseIsSeenWhenAsked) {
  Fixture f;
  EXPECT_FALSE(f.conn->IsClosed());
  f.peer->Close();
  bool closed = false;
  for (int i = 0; i < 2000 && !(closed = f.conn->IsClosed()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(closed);
  EXPECT_EQ(f.conn->Closed().Err().Text(), "manager closed: EOF");
  BytesMessage req("x"), resp;
  EXPECT_EQ(f.conn->Invoke({}, "/svc/M", vreltest::Bytes(), req, resp).Text(), "manager closed: EOF");
}

// Over a transport whose reads cannot be interrupted, a cancel that finds the caller reading
// closes the connection, which is the only way to wake that read.
TEST(Conn, CancelOverUninterruptibleTransportIsHard) {
  class Plain final : public net::ByteStream {
   public:
    explicit Plain(std::unique_ptr<net::FdConn> c) : c_(std::move(c)) {}
    errs::Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
    errs::Result<size_t> Write(std::span<const uint8_t> d) override { return c_->Write(d); }
    errs::Error Close() override { return c_->Close(); }

   private:
    std::unique_ptr<net::FdConn> c_;
  };
  auto sp = net::SocketPair();
  ASSERT_TRUE(sp);
  Options opts;
  opts.Manager.SoftCancel = true;
  Conn conn(std::make_shared<Plain>(std::move(sp->first)), opts);
  Peer peer(std::move(sp->second));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(peer.RecvKind(Kind::CloseSend));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  BytesMessage req("a"), resp;
  EXPECT_EQ(conn.Invoke(ctx, "/svc/M", vreltest::Bytes(), req, resp).Text(), "context canceled");
  canceller.join();
  EXPECT_TRUE(conn.Closed().IsSet());
  EXPECT_EQ(conn.Closed().Err().Text(), "context canceled");
}

}  // namespace
}  // namespace vrelconn
