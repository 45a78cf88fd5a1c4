#include "vrel/vrelconn/conn.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vrelconn
