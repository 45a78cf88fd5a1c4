/*
 * Tests TLS at two levels: Conn, which runs handshakes and blocking reads and writes over a
 * stream, and Engine, which does no I/O and has its bytes moved by hand between two instances.
 * Both need a server and a client that make progress together, so the Conn tests usually put one
 * side on a second thread, while the Engine tests alternate the two sides on one. Once connected,
 * the tests check data, ends of input, cancellation, refusal by the verify hook, and interrupts
 * that end a waiting read but keep the connection. Errors convert to true when set and Results to
 * true when they hold a value, so EXPECT_FALSE means success for the one and failure for the
 * other.
 */
#include "platform/tls/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/net/net.h"
#include "platform/tls/socket.h"
#include "testutil/certs.h"

namespace tls {
namespace {

struct Pair {
  std::unique_ptr<Conn> server;
  std::unique_ptr<Conn> client;
  std::vector<std::vector<DER>> server_saw;  // chains handed to the server's hook
};

// The hook accepts every chain by returning an empty error and copies what it was given into saw.
// It keeps the raw pointer, so the vector must outlive the handshakes made with this config; null
// records nothing.
std::shared_ptr<Config> ServerConfig(const testutil::Chain& chain, std::vector<std::vector<DER>>* saw) {
  Settings s;
  s.certificate = Certificate{chain.Raw(), chain.leaf_key.shared()};
  s.client_auth = ClientAuth::kRequireAny;
  s.alpn = {"quarn"};
  s.verify_peer = [saw](std::span<const DER> raw) {
    if (saw != nullptr) saw->emplace_back(raw.begin(), raw.end());
    return errs::Error();
  };
  return Config::NewServer(std::move(s)).value();
}

std::shared_ptr<Config> ClientConfig(const testutil::Chain& chain) {
  Settings s;
  s.certificate = Certificate{chain.Raw(), chain.leaf_key.shared()};
  // The server knows only "quarn", so offering it second shows that the protocol is matched and
  // not just taken from the head of the client's list.
  s.alpn = {"other", "quarn"};
  s.verify_peer = [](std::span<const DER>) { return errs::Error(); };
  return Config::NewClient(std::move(s)).value();
}

// Both chains are built on the first call, whichever is asked for, and shared by the tests after
// that. They hang from one root but are separate chains, so a check against TestChain(false) would
// notice if a side reported its own certificates in place of its peer's.
const testutil::Chain& TestChain(bool server) {
  static testutil::Root root = testutil::NewRoot();
  testutil::ChainOptions o;
  o.root = &root;
  static testutil::Chain server_chain = testutil::NewChain(o);
  static testutil::Chain client_chain = testutil::NewChain(o);
  return server ? server_chain : client_chain;
}

// Server and client over a socket pair, before the handshake.
template <class Stream>
Pair Unconnected(std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> sockets) {
  Pair p;
  p.server = Conn::Server(std::move(sockets.first), ServerConfig(TestChain(true), &p.server_saw));
  p.client = Conn::Client(std::move(sockets.second), ClientConfig(TestChain(false)));
  return p;
}

template <class Stream>
Pair Connected(std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> sockets) {
  Pair p = Unconnected(std::move(sockets));
  // Each handshake waits for bytes from the other side, so running both in turn on one thread
  // would block. The join below must come before the server's state is read.
  std::jthread t([&] { EXPECT_FALSE(p.server->Handshake(context::Context())); });
  EXPECT_FALSE(p.client->Handshake(context::Context()));
  t.join();
  EXPECT_EQ(p.server->PeerCertificates(), TestChain(false).Raw()) << "the chain exactly as sent, root included";
  return p;
}

// Uses this namespace's own socket pair, whose streams have no interrupts; the interrupt tests
// pass net::SocketPair instead.
Pair Connected() { return Connected(SocketPair().value()); }

std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Folds a failed read into the returned text, so that a comparison with the expected string prints
// the error and does not touch the missing count.
std::string Str(std::span<const uint8_t> buf, const errs::Result<size_t>& n) {
  if (!n) return "error: " + n.error().Text();
  return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
}

TEST(Conn, StateAndHookSeeTheChainAsSent) {
  Pair p = Connected();
  // One handshake calls the hook once, with the client's three certificates in a single chain.
  ASSERT_EQ(p.server_saw.size(), 1u);
  EXPECT_EQ(p.server_saw[0].size(), 3u);
  ConnectionState st = p.client->State();
  EXPECT_TRUE(st.handshake_complete);
  EXPECT_EQ(st.version, kVersionTLS13);
  EXPECT_EQ(st.negotiated_protocol, "quarn");
  EXPECT_FALSE(st.cipher_suite.empty());
  EXPECT_EQ(st.peer_certificates.size(), 3u);
}

TEST(Conn, ConcurrentTransferBothWays) {
  Pair p = Connected();
  auto [live, stop] = context::WithCancel(context::Background());
  // This is 192 times the 16384 bytes of plaintext a TLS record can hold, plus 17, so the data
  // fits neither whole records nor the 40000-byte read buffer evenly.
  constexpr size_t kSize = 3 * 1024 * 1024 + 17;
  std::vector<uint8_t> a(kSize), b(kSize);
  // The two directions carry different patterns, starting at 0 and at 5, so data delivered to the
  // wrong side shows.
  for (size_t i = 0; i < kSize; i++) {
    a[i] = static_cast<uint8_t>(i * 31);
    b[i] = static_cast<uint8_t>(i * 17 + 5);
  }
  // A context that lives leaves the operations alone.
  auto pump = [&live](Conn& conn, const std::vector<uint8_t>& send, std::vector<uint8_t>& got) {
    // Writing needs its own thread: if both sides first wrote their 3 MiB and read afterwards, the
    // socket buffers could fill and both writes would wait for good. The writer is joined when
    // pump returns.
    std::jthread writer([&] { EXPECT_TRUE(conn.Write(live, send)); });
    std::vector<uint8_t> buf(40000);
    while (got.size() < send.size()) {
      auto n = conn.Read(live, buf);
      ASSERT_TRUE(n) << n.error().Text();
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
  };
  std::vector<uint8_t> at_server, at_client;
  std::jthread s([&] { pump(*p.server, b, at_server); });
  pump(*p.client, a, at_client);
  // at_server is filled on that thread and may be compared only after the join.
  s.join();
  EXPECT_EQ(at_server, a);
  EXPECT_EQ(at_client, b);
}

TEST(Conn, CloseWakesBlockedReadAndPeerSeesEOF) {
  Pair p = Connected();
  // Starts out as a success, so the failure asserted below must come from the Read.
  errs::Result<size_t> result = 0;
  std::jthread reader([&] {
    uint8_t buf[16];
    result = p.client->Read(buf);
  });
  // Gives the reader time to block inside Read, which is the case under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(p.client->Close());
  // The join also makes the reader's write to result visible here.
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "tls: use of closed connection");
  EXPECT_FALSE(p.client->Close()) << "a second Close reports the first result";

  // The server sees a clean end of input (close_notify, then the socket's end).
  uint8_t buf[16];
  auto eof = p.server->Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(errs::Is(eof.error(), errs::Eof())) << eof.error().Text();
  // Conn::Write returns a Result, so false means that the write failed on the closed client.
  EXPECT_FALSE(p.client->Write(std::span<const uint8_t>(buf, 1)));
}

TEST(Conn, ReadEndsWithItsContext) {
  Pair p = Connected();
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(30));
  uint8_t buf[8];
  auto r = p.client->Read(ctx, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), context::DeadlineExceeded())) << r.error().Text();
  // A context that ends takes the whole connection with it, not just the one read, so a later
  // write without any context fails too. An interrupt, by contrast, leaves the connection usable.
  EXPECT_FALSE(p.client->Write(std::span<const uint8_t>(buf, 1))) << "the connection is closed";
}

TEST(Conn, HandshakeEndsWithItsContext) {
  testutil::Chain chain = testutil::NewChain();
  auto sockets = SocketPair().value();
  auto server = Conn::Server(std::move(sockets.first), ServerConfig(chain, nullptr));
  // The peer never speaks.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel();
  });
  // No client is attached to the other socket, so the handshake can end only through the cancel
  // from the second thread, about 30 ms in.
  errs::Error err = server->Handshake(ctx);
  EXPECT_TRUE(errs::Is(err, context::Canceled())) << err.Text();
  uint8_t b;
  // Read would run a handshake that is still open. This one has already failed, and Read reports
  // that same cancellation although it was given no context.
  EXPECT_TRUE(errs::Is(server->Read(std::span<uint8_t>(&b, 1)).error(), context::Canceled())) << "the result stays";

  auto done = Conn::Server(SocketPair().value().first, ServerConfig(chain, nullptr));
  auto [ended, stop] = context::WithCancel(context::Background());
  // Cancelled before the call, so Handshake must notice a context that has already ended as well
  // as one that ends while it waits.
  stop();
  EXPECT_TRUE(errs::Is(done->Handshake(ended), context::Canceled()));
}

TEST(Conn, HookRefusalAndPeerGone) {
  testutil::Chain chain = testutil::NewChain();
  static const errs::Class kNo("no");
  Settings s;
  s.certificate = Certificate{chain.Raw(), chain.leaf_key.shared()};
  s.client_auth = ClientAuth::kRequireAny;
  // ServerConfig's hook accepts everyone, so these settings are built by hand with one that
  // refuses.
  s.verify_peer = [](std::span<const DER>) { return kNo.New("not you"); };
  auto sockets = SocketPair().value();
  auto server = Conn::Server(std::move(sockets.first), Config::NewServer(std::move(s)).value());
  auto client = Conn::Client(std::move(sockets.second), ClientConfig(chain));
  errs::Error server_err;
  std::jthread t([&] { server_err = server->Handshake(context::Context()); });
  errs::Error client_err = client->Handshake(context::Context());
  t.join();
  // The hook's error comes out of Handshake with its class intact, so callers can tell a refusal
  // by their own class and need not parse text. The class name supplies the "no: " prefix.
  EXPECT_TRUE(kNo.Has(server_err));
  EXPECT_EQ(server_err.Text(), "no: not you");
  // TLS 1.3: the client learns of the refusal on its first read.
  uint8_t b;
  // In TLS 1.3 the client sends its certificate in its last flight and can finish before the
  // server has judged it, so the client's Handshake result says nothing about the refusal.
  auto r = client->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("tls: ")) << r.error().Text();

  // A peer that hangs up mid-handshake.
  auto pair = SocketPair().value();
  auto lonely = Conn::Server(std::move(pair.first), ServerConfig(chain, nullptr));
  (void)pair.second->Close();
  // The server waits for a ClientHello on a stream whose other end is closed; it must return an
  // error and not wait on.
  errs::Error gone = lonely->Handshake(context::Context());
  EXPECT_TRUE(gone);
}

// Moves what one engine has for the other until neither has anything left.
void Pump(Engine& a, Engine& b) {
  // The bound keeps a handshake that goes on producing bytes from hanging the test. Results are
  // dropped because a request for more input is normal midway, so callers must check Complete()
  // afterwards.
  for (int i = 0; i < 16; ++i) {
    (void)a.Handshake();
    (void)b.Handshake();
    std::vector<uint8_t> ab, ba;
    a.TakeOutput(ab);
    b.TakeOutput(ba);
    // Both outputs are taken before either is fed. With the client as a and no retry, round 1
    // carries the ClientHello, round 2 the server's flight and round 3 the client's certificate
    // and Finished. In round 4 the server's Handshake call consumes the last bytes, nothing is
    // left to send, and the loop ends.
    if (ab.empty() && ba.empty()) return;
    b.Feed(ab);
    a.Feed(ba);
  }
}

TEST(Engine, HandshakeAndRecordsWithoutIO) {
  std::vector<std::vector<DER>> saw;
  Engine server(ServerConfig(TestChain(true), &saw));
  Engine client(ClientConfig(TestChain(false)));
  ASSERT_TRUE(server.ok() && client.ok());
  // Nothing fed: the server waits for a ClientHello, the client has one to send.
  EXPECT_EQ(server.Handshake(), false);
  // The result holds false when more input is needed; a failed handshake would be an error
  // instead.
  EXPECT_EQ(client.Handshake(), false);
  EXPECT_GT(client.PendingOutput(), 0u);
  Pump(client, server);
  ASSERT_TRUE(server.Complete() && client.Complete());
  ASSERT_EQ(saw.size(), 1u) << "the hook runs inside the handshake";
  EXPECT_EQ(server.PeerCertificates(), TestChain(false).Raw());
  EXPECT_EQ(server.State().negotiated_protocol, "quarn");

  // Plaintext both ways; a read before its record arrived asks for input.
  uint8_t buf[64];
  EXPECT_EQ(server.Read(buf), 0u);
  // Engine::Write returns an Error, so false is success here, unlike with Conn::Write.
  ASSERT_FALSE(client.Write(B("ping")));
  std::vector<uint8_t> wire;
  client.TakeOutput(wire);
  // Fed a byte at a time, the record yields nothing until it is whole.
  for (size_t i = 0; i + 1 < wire.size(); ++i) {
    server.Feed(std::span<const uint8_t>(&wire[i], 1));
    auto n = server.Read(buf);
    ASSERT_TRUE(n);
    // TLS 1.3 tickets are off, so the only record is ours.
    EXPECT_EQ(*n, 0u);
  }
  // The loop stopped one byte short, at wire.size() - 1; this byte completes the record, and its
  // plaintext becomes readable at once.
  server.Feed(std::span<const uint8_t>(&wire.back(), 1));
  auto n = server.Read(buf);
  EXPECT_EQ(Str(buf, n), "ping");

  // close_notify reads as the end of input.
  client.Shutdown();
  // The server has already been fed the "ping" record; wire must now carry just the close_notify.
  wire.clear();
  client.TakeOutput(wire);
  server.Feed(wire);
  auto eof = server.Read(buf);
  // The end has to be an Eof error, since a count of 0 already means that more input is needed.
  ASSERT_FALSE(eof);
  EXPECT_TRUE(errs::Is(eof.error(), errs::Eof()));
}

// Trim gives back drained buffers at any point a driver calls it: input fed in part, output not
// yet taken and records larger than what a buffer keeps all go through whole.
TEST(Engine, TrimAnywhereLosesNothing) {
  Engine server(ServerConfig(TestChain(true), nullptr));
  Engine client(ClientConfig(TestChain(false)));
  server.Trim();  // before the handshake: nothing to give back
  Pump(client, server);
  ASSERT_TRUE(server.Complete() && client.Complete());
  server.Trim();
  client.Trim();
  EXPECT_EQ(server.PeerCertificates(), TestChain(false).Raw()) << "the DER chain stays whole";
  // Sends size bytes one way and calls Trim at each stage. The letters repeat every 23 bytes,
  // which does not divide the 5000-byte pieces: one lost piece would shift the pattern by 9
  // letters as well as shorten the text.
  auto transfer = [](Engine& from, Engine& to, size_t size) {
    std::string sent(size, '\0');
    for (size_t i = 0; i < size; ++i) sent[i] = static_cast<char>('a' + i % 23);
    EXPECT_FALSE(from.Write(B(sent)));
    from.Trim();  // output waits: kept
    std::vector<uint8_t> wire;
    from.TakeOutput(wire);
    from.Trim();
    std::string got;
    std::vector<uint8_t> buf(70000);
    for (size_t off = 0; off < wire.size();) {
      // A full record is larger than 5000 bytes, so most cuts in a big transfer fall inside a
      // record and Trim meets a partly filled input buffer.
      size_t n = std::min<size_t>(5000, wire.size() - off);
      to.Feed(std::span<const uint8_t>(wire).subspan(off, n));
      off += n;
      to.Trim();  // a record fed in part: kept
      // One piece may finish a record or none, so reads go on until 0 asks for more input.
      for (;;) {
        auto r = to.Read(buf);
        EXPECT_TRUE(r);
        if (!r || *r == 0) break;
        got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
      }
    }
    to.Trim();
    EXPECT_EQ(got, sent);
  };
  // Small transfers follow large ones, so buffers that grew for 100000 bytes and were trimmed are
  // used again for 3.
  for (size_t size : {10, 100000, 3, 20000}) {
    SCOPED_TRACE(size);
    transfer(client, server, size);
    transfer(server, client, size);
  }
}

TEST(Engine, RefusalInsideTheHandshakeAndEndedInput) {
  static const errs::Class kNo("no");
  Settings s;
  s.certificate = Certificate{TestChain(true).Raw(), TestChain(true).leaf_key.shared()};
  s.client_auth = ClientAuth::kRequireAny;
  s.verify_peer = [](std::span<const DER>) { return kNo.New("not you"); };
  Engine server(Config::NewServer(std::move(s)).value());
  Engine client(ClientConfig(TestChain(false)));
  errs::Error refused;
  // Pump drops errors, so the loop is written out here to catch the server's. Without a retry,
  // round 1 brings the ClientHello and the server's reply, and round 2 the client's certificate,
  // which the hook refuses.
  for (int i = 0; i < 8 && !refused; ++i) {
    std::vector<uint8_t> cs, sc;
    (void)client.Handshake();
    client.TakeOutput(cs);
    server.Feed(cs);
    auto r = server.Handshake();
    if (!r) refused = r.error();
    server.TakeOutput(sc);
    client.Feed(sc);
  }
  EXPECT_TRUE(kNo.Has(refused)) << refused.Text();
  // The engine also keeps the hook's own error, readable after the handshake has failed.
  EXPECT_EQ(server.VerifyError().Text(), "no: not you");
  EXPECT_FALSE(server.Complete());

  // A server whose peer ended its input before a ClientHello keeps asking for input; the
  // driver decides that this is the end.
  Engine lonely(ServerConfig(TestChain(true), nullptr));
  lonely.FeedEof();
  auto r = lonely.Handshake();
  // An error and a request for input both pass; only a completed handshake would be wrong.
  // InputEof is how a driver learns that the requested input cannot come.
  EXPECT_TRUE(!r || !*r);
  EXPECT_TRUE(lonely.InputEof());
}

TEST(Engine, EstablishedConnGoesOnOverAStream) {
  auto se = std::make_unique<Engine>(ServerConfig(TestChain(true), nullptr));
  auto ce = std::make_unique<Engine>(ClientConfig(TestChain(false)));
  Pump(*ce, *se);
  ASSERT_TRUE(se->Complete() && ce->Complete());
  auto sockets = SocketPair().value();
  auto server = Conn::Established(std::move(sockets.first), std::move(se));
  auto client = Conn::Established(std::move(sockets.second), std::move(ce));
  // The engines finished their handshake before the sockets existed, so this returns without
  // traffic. No thread is driving the client at this point, and a real handshake would block.
  EXPECT_FALSE(server->Handshake(context::Context()));
  EXPECT_EQ(server->PeerCertificates(), TestChain(false).Raw());
  std::jthread t([&] { EXPECT_TRUE(client->Write(B("over the socket"))); });
  uint8_t buf[64];
  auto n = server->Read(buf);
  EXPECT_EQ(Str(buf, n), "over the socket");
}

TEST(Interrupt, EndsAWaitingReadAndKeepsTheConnection) {
  EXPECT_FALSE(Connected().client->EnableInterrupt()) << "the stream beneath has no interrupts";

  Pair p = Connected(net::SocketPair().value());
  ASSERT_TRUE(p.client->EnableInterrupt());
  uint8_t buf[64];
  std::jthread reader([&] {
    auto n = p.client->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(errs::Is(n.error(), net::ErrInterrupted())) << n.error().Text();
  });
  // Meant to let the reader block first. An interrupt that came earlier would stay pending and end
  // the read just the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  p.client->Interrupt();
  reader.join();

  ASSERT_TRUE(p.server->Write(B("hello world")));
  // Takes 5 of the 11 bytes, which leaves " world" decrypted but unread when the next interrupt is
  // raised.
  auto n = p.client->Read(std::span<uint8_t>(buf, 5));
  EXPECT_EQ(Str(buf, n), "hello");
  p.client->Interrupt();
  n = p.client->Read(buf);
  EXPECT_EQ(Str(buf, n), " world") << "plaintext OpenSSL holds comes first";
  n = p.client->Read(buf);
  ASSERT_FALSE(n) << "the pending interrupt ends the read that would wait";
  EXPECT_TRUE(errs::Is(n.error(), net::ErrInterrupted())) << n.error().Text();
  // One interrupt ends one read; with it used up, the connection carries data as before.
  ASSERT_TRUE(p.server->Write(B("again")));
  n = p.client->Read(buf);
  EXPECT_EQ(Str(buf, n), "again");
}

// A Read that runs the handshake gives an interrupt back and the next Read goes on with the
// handshake; Handshake itself goes on and leaves the interrupt to the next read that waits.
TEST(Interrupt, HandshakeGoesOn) {
  Pair p = Unconnected(net::SocketPair().value());
  ASSERT_TRUE(p.server->EnableInterrupt());
  ASSERT_TRUE(p.client->EnableInterrupt());
  uint8_t sbuf[16];
  // Raised before any ClientHello exists, so the handshake inside Read has to wait and hands the
  // interrupt back.
  p.server->Interrupt();
  auto n = p.server->Read(sbuf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errs::Is(n.error(), net::ErrInterrupted())) << n.error().Text();

  std::jthread server([&] {
    auto r = p.server->Read(sbuf);
    EXPECT_EQ(Str(sbuf, r), "ping");
  });
  // Stays pending through the whole client handshake and the write, and is delivered by the
  // client's first Read below, which has nothing to return because "pong" is not yet written.
  p.client->Interrupt();
  ASSERT_FALSE(p.client->Handshake(context::Background()));
  ASSERT_TRUE(p.client->Write(B("ping")));
  server.join();
  // The server never called Handshake; its second Read finished the one that the interrupt had
  // broken off.
  EXPECT_TRUE(p.server->State().handshake_complete);

  uint8_t buf[16];
  n = p.client->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errs::Is(n.error(), net::ErrInterrupted())) << n.error().Text();
  ASSERT_TRUE(p.server->Write(B("pong")));
  n = p.client->Read(buf);
  EXPECT_EQ(Str(buf, n), "pong");
}

// Interrupts fired all through a transfer of many records, which often arrive in part: the
// reader retries and gets every byte once, in order.
TEST(Interrupt, RepeatedDuringALargeTransferLoseNothing) {
  Pair p = Connected(net::SocketPair().value());
  ASSERT_TRUE(p.client->EnableInterrupt());
  constexpr size_t kSize = 4 * 1024 * 1024 + 13;
  std::vector<uint8_t> data(kSize);
  // i * 131 alone repeats every 256 bytes; mixing in i >> 9 changes the pattern every 512, so a
  // block lost or read twice does not look like its neighbour.
  for (size_t i = 0; i < kSize; i++) data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
  std::jthread writer([&] {
    // Write sizes run 1, 8, 57, 400, 2801, 19608, 47256 and so on, between 1 and 90001. The + 1
    // keeps step from becoming 0, which would loop without progress.
    for (size_t off = 0, step = 1; off < kSize; step = step * 7 % 90001 + 1) {
      size_t len = std::min(step, kSize - off);
      ASSERT_TRUE(p.server->Write(std::span<const uint8_t>(data).subspan(off, len)));
      off += len;
    }
  });
  // Declared before the interrupter, so it outlives that thread, which is joined on destruction.
  std::atomic<bool> done{false};
  std::jthread interrupter([&] {
    while (!done.load()) {
      p.client->Interrupt();
      std::this_thread::yield();
    }
  });
  std::vector<uint8_t> got;
  got.reserve(kSize);
  std::vector<uint8_t> buf(20000);
  for (size_t i = 0; got.size() < kSize; i++) {
    // The sizes stay between 1 and 20000: 1, then 4100, then 8199. i also advances after an
    // interrupted read, so the retry asks for a different size.
    auto n = p.client->Read(std::span<uint8_t>(buf.data(), 1 + i * 4099 % buf.size()));
    if (!n) {
      // An interrupt is the one error allowed here, and it comes with no data, so the loop retries
      // without touching got.
      ASSERT_TRUE(errs::Is(n.error(), net::ErrInterrupted())) << n.error().Text();
      continue;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  done = true;
  EXPECT_TRUE(got == data) << "the bytes read differ from the bytes sent";
}

TEST(Config, BadSettings) {
  testutil::Chain chain = testutil::NewChain();
  // The key is freshly made and does not belong to the leaf, which must be reported when the
  // config is built and not at the first handshake.
  Settings mismatched;
  mismatched.certificate = Certificate{chain.Raw(), testutil::NewKey().shared()};
  auto err = Config::NewServer(mismatched);
  ASSERT_FALSE(err);
  EXPECT_TRUE(kError.Has(err.error()));
  Settings junk;
  // Three bytes that do not parse as a certificate, paired with a real key.
  junk.certificate = Certificate{{DER{1, 2, 3}}, chain.leaf_key.shared()};
  EXPECT_FALSE(Config::NewServer(junk));
}

}  // namespace
}  // namespace tls
