/*
 * Exercises the Noise connection code at three levels: frame headers alone, a Conn acting as
 * responder over a real socket pair, and Respond driven by hand against a Conn initiator. Both
 * ends of a handshake come from one responder Config, since the initiator must know that
 * responder's public key. The Conn tests build a Bounded and move one or both of its ends into the
 * connections, while an end that stays behind plays the raw peer.
 */
#include "common/rpc/noise/noise.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/net.h"

namespace noise {
namespace {

using namespace std::chrono_literals;

// Generates a new key pair on each call, so two results are two different identities. A test that
// needs both ends keeps one result and passes it to InitiatorOf.
Config Responder() {
  Config c;
  c.suite.cipher = Cipher::kChaChaPoly;
  c.static_keypair = KeyPair::Generate().value();
  return c;
}

// Copies the responder's configuration so both ends agree on the suite, then replaces the key
// pair, as the copy would otherwise hold the responder's private key. The responder's public key
// goes into peer_static.
Config InitiatorOf(const Config& responder) {
  Config c = responder;
  c.initiator = true;
  c.static_keypair = KeyPair::Generate().value();
  c.peer_static.assign(responder.static_keypair.public_key.begin(), responder.static_keypair.public_key.end());
  return c;
}

// The span only refers to the characters, so the string must outlive it; the literals used here
// do.
std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A socket pair whose ends close themselves after a bound, so a broken read fails instead of
// hanging.
struct Bounded {
  Bounded() {
    auto p = net::SocketPair().value();
    a = std::move(p.first);
    b = std::move(p.second);
    std::tie(bound, cancel) = context::WithTimeout(context::Background(), 20s);
    a->CloseOnDone(bound);
    b->CloseOnDone(bound);
  }
  // Runs before the members are destroyed, so an end that was not moved out still exists when the
  // bound ends.
  ~Bounded() { cancel(); }
  std::unique_ptr<net::FdConn> a, b;
  context::Context bound;
  context::CancelFunc cancel;
};

TEST(Frame, HeaderMarkerAndSizeLimit) {
  struct Case {
    std::array<uint8_t, 4> hdr;
    std::string err;  // empty: valid
    size_t len = 0;
  };
  const size_t max = kMaxMessage;
  // Byte 0 is the marker and the other three are the length, high byte first: 0, 1, 2 gives 1 *
  // 256 + 2 = 258. The limit itself passes and one more byte fails.
  std::vector<Case> cases = {
      {{0x80, 0, 0, 0}, "", 0},
      {{0x80, 0, 1, 2}, "", 258},
      {{0x80, uint8_t(max >> 16), uint8_t(max >> 8), uint8_t(max)}, "", max},
      {{0x80, uint8_t((max + 1) >> 16), uint8_t((max + 1) >> 8), uint8_t(max + 1)}, fmt::format("message too large: {}", max + 1)},
      {{0x80, 0xff, 0xff, 0xff}, "message too large: 16777215"},
      {{0x81, 0, 0, 1}, "unknown message header"},
      {{0x00, 0, 0, 1}, "unknown message header"},
  };
  for (const Case& c : cases) {
    auto n = FrameLength(c.hdr);
    if (c.err.empty()) {
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, c.len);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Text(), c.err);
    }
  }
  std::vector<uint8_t> out;
  std::vector<uint8_t> big(kMaxFrameLength + 1);
  // An Error converts to true when it holds a failure. An oversized body must leave out untouched,
  // because half a frame in a send buffer would corrupt the stream.
  EXPECT_EQ(AppendFrame(out, big).Text(), fmt::format("message too large: {}", kMaxFrameLength + 1));
  EXPECT_TRUE(out.empty());
  ASSERT_FALSE(AppendFrame(out, B("abc")));
  EXPECT_EQ(out, (std::vector<uint8_t>{0x80, 0, 0, 3, 'a', 'b', 'c'}));
}

// What a responder does with a bad first frame, whichever way the frame is wrong.
TEST(Conn, ResponderRefusesBadFirstFrames) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string err;
  };
  // The second case sends a header and no body, so its error must come from the header alone. The
  // third promises 9 bytes and delivers 2.
  std::vector<Case> cases = {
      {{0x17, 0, 0, 4, 1, 2, 3, 4}, "unknown message header"},
      {{0x80, uint8_t((kMaxMessage + 1) >> 16), uint8_t((kMaxMessage + 1) >> 8), uint8_t(kMaxMessage + 1)},
       fmt::format("message too large: {}", kMaxMessage + 1)},
      {{0x80, 0, 0, 9, 1, 2}, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Bounded s;
    Conn responder(std::move(s.a), Responder(), nullptr, 0ms);
    ASSERT_TRUE(s.b->Write(c.bytes));
    // Ends the responder's input, so the short frame is seen as cut off instead of as one still
    // arriving.
    ASSERT_FALSE(s.b->CloseWrite());
    uint8_t buf[8];
    auto r = responder.Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(Conn, HandshakeTimeOutClosesASilentPeer) {
  Bounded s;
  Conn responder(std::move(s.a), Responder(), nullptr, 50ms);
  uint8_t buf[8];
  auto start = std::chrono::steady_clock::now();
  auto r = responder.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), context::DeadlineExceeded())) << r.error().Text();
  // 15 s lies well above the 50 ms handshake limit and below the 20 s of Bounded, so the fallback
  // close cannot make this pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The peer sees its connection closed.
  auto peer = s.b->Read(buf);
  ASSERT_FALSE(peer);
  EXPECT_TRUE(errs::Is(peer.error(), errs::Eof())) << peer.error().Text();
}

// The responder's half run by Respond (as the server's event loop does) talks to a Conn
// initiator; the validator sees message 1 exactly.
TEST(Conn, RespondAndEstablishedConnTalkToAnInitiator) {
  Bounded s;
  Config rc = Responder();
  Conn initiator(std::move(s.b), InitiatorOf(rc), nullptr, 0ms);
  // The initiator needs its own thread: its Read waits for an answer that this thread produces
  // further down.
  std::thread client([&] {
    EXPECT_TRUE(initiator.Write(B("hello in message 1")));
    uint8_t buf[64];
    auto n = initiator.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string(buf, buf + *n), "answer");
  });
  uint8_t hdr[kFrameHeader];
  // A socket read may return fewer bytes than asked for, so header and body are each collected in
  // a loop.
  size_t got = 0;
  while (got < sizeof hdr) got += s.a->Read(std::span<uint8_t>(hdr + got, sizeof hdr - got)).value();
  size_t len = FrameLength(std::span<const uint8_t, kFrameHeader>(hdr, kFrameHeader)).value();
  std::vector<uint8_t> m1(len);
  got = 0;
  while (got < len) got += s.a->Read(std::span<uint8_t>(m1.data() + got, len - got)).value();
  std::vector<uint8_t> seen;
  // The bytes are copied out so that they can be compared with m1 after Respond has returned.
  auto accepted = Respond(rc, m1, [&](const std::string&, std::span<const uint8_t> msg) {
    seen.assign(msg.begin(), msg.end());
    return errs::Error();
  }, "peer");
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(seen, m1);
  // The reply goes out as it stands, and before the next line moves both the socket and the
  // accepted state into the Conn.
  ASSERT_TRUE(s.a->Write(accepted->reply));
  Conn responder(std::move(s.a), std::move(*accepted));
  EXPECT_EQ(responder.PeerStatic().size(), kDHLen);
  uint8_t buf[64];
  auto n = responder.Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, buf + *n), "hello in message 1");
  EXPECT_TRUE(responder.Write(B("answer")));
  client.join();

  // A validator's refusal is Respond's error.
  static const errs::Class kNo("no");
  auto refused = Respond(rc, m1, [](const std::string&, std::span<const uint8_t>) { return kNo.New("seen"); }, "peer");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(kNo.Has(refused.error()));
}

}  // namespace
}  // namespace noise
