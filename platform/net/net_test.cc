/*
 * Runs the socket layer over real loopback TCP and Unix socket pairs: data both ways, close,
 * interrupt, the end of a context, and failures. Where a call should be caught while it blocks, it
 * runs in a second thread and the test sleeps 10 ms before acting. If that thread is late, the
 * call must still end with the same result, so the outcome does not rest on the timing.
 */
#include "platform/net/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace net {
namespace {

// Views the characters without copying them, so s must outlive the span; the literals used here
// do.
std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Net, TcpRoundTripAndEof) {
  // Port 0 lets the kernel choose a free port, and Addr() then tells which one to dial.
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  std::string addr = (*ln)->Addr();
  std::thread srv([&] {
    auto c = (*ln)->Accept(context::Background());
    ASSERT_TRUE(c);
    uint8_t buf[16];
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n);
    ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(buf, *n)));
  });
  auto c = Dial(context::Background(), "tcp", addr);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr(), addr);
  ASSERT_TRUE((*c)->Write(B("ping")));
  uint8_t buf[16];
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, buf + *n), "ping");
  srv.join();
  auto eof = (*c)->Read(buf);  // the server side is gone
  ASSERT_FALSE(eof);
  EXPECT_TRUE(errs::Is(eof.error(), errs::Eof()));
}

TEST(Net, CloseWakesBlockedReadAndAccept) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  std::thread reader([&] {
    uint8_t buf[4];
    auto n = a->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(errs::Is(n.error(), ErrClosed()));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // An error object that tests false means success.
  EXPECT_FALSE(a->Close());
  reader.join();
  // The flag is found before send() is reached, so a closed connection refuses new writes too.
  EXPECT_FALSE(a->Write(B("x")));

  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::thread acceptor([&] {
    auto c = (*ln)->Accept(context::Background());
    ASSERT_FALSE(c);
    EXPECT_TRUE(errs::Is(c.error(), ErrClosed()));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE((*ln)->Close());
  acceptor.join();
}

// An interrupt ends a blocked read (or the next one) without losing bytes; close still wakes it.
TEST(Net, InterruptEndsReadAndKeepsTheStream) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  ASSERT_TRUE(a->EnableInterrupt());
  uint8_t buf[8];

  std::thread reader([&] {
    auto n = a->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(errs::Is(n.error(), ErrInterrupted()));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  a->Interrupt();
  reader.join();

  a->Interrupt();  // before the read: it ends the next read that would block, once
  // Two interrupts in a row count as one: the flag is taken once, and a single Drain clears both
  // wake-ups.
  a->Interrupt();
  auto n = a->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errs::Is(n.error(), ErrInterrupted()));

  ASSERT_TRUE(b->Write(B("abc")));
  a->Interrupt();  // data that is there is read even with an interrupt pending
  n = a->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, buf + *n), "abc");

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(a->Close());
  });
  // Reading "abc" did not use up the interrupt, so the first round returns ErrInterrupted() and
  // the next one waits for the closer.
  for (;;) {  // the pending interrupt first, then the close
    n = a->Read(buf);
    ASSERT_FALSE(n);
    if (!errs::Is(n.error(), ErrInterrupted())) break;
  }
  EXPECT_TRUE(errs::Is(n.error(), ErrClosed()));
  closer.join();

  // Bytes sent before the peer closed come first: one read gives "z", and only the next one
  // reports the end.
  auto pair2 = SocketPair();
  ASSERT_TRUE(pair2);
  ASSERT_TRUE(pair2->second->Write(B("z")));
  EXPECT_FALSE(pair2->second->Close());
  ASSERT_TRUE(pair2->first->EnableInterrupt());
  n = pair2->first->Read(buf);
  ASSERT_TRUE(n);
  n = pair2->first->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errs::Is(n.error(), errs::Eof()));
}

TEST(Net, ContextEndsAcceptAndConnection) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread acceptor([&, ctx = ctx] {
    auto c = (*ln)->Accept(ctx);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "context canceled");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  acceptor.join();

  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  auto [ctx2, cancel2] = context::WithCancel(context::Background());
  pair->first->CloseOnDone(ctx2);
  std::thread reader([&] {
    uint8_t buf[4];
    // No sleep is needed before the cancel: the read fails whether it was already blocked or
    // starts after the close.
    EXPECT_FALSE(pair->first->Read(buf));
  });
  cancel2();
  reader.join();
}

TEST(Net, WriteToGonePeerFailsWithoutSignal) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  pair->second.reset();  // peer closed
  std::vector<uint8_t> big(1 << 20, 'x');
  auto n = pair->first->Write(big);
  ASSERT_FALSE(n);
  // The system's text for EPIPE. Getting this far also shows that no SIGPIPE ended the process.
  EXPECT_NE(n.error().Text().find("Broken pipe"), std::string::npos) << n.error().Text();
}

TEST(Net, LargeWriteIsComplete) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  std::vector<uint8_t> big(4 << 20);
  // The pattern wraps at 256 (i = 37 gives 259, stored as 3), so lost or shifted bytes show up in
  // the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // 4 MiB is meant to exceed what the socket buffers hold, so Write has to run beside the reader;
  // in one thread it could block for good.
  std::thread w([&] { ASSERT_EQ(*pair->first->Write(big), big.size()); });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < big.size()) {
    auto n = pair->second->Read(buf);
    ASSERT_TRUE(n);
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  w.join();
  EXPECT_EQ(got, big);
}

TEST(Net, DialErrors) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Addr();
  // Destroyed rather than closed: Close only marks the listener, and its socket would go on taking
  // connections until the destructor runs.
  ln->reset();
  auto c = Dial(context::Background(), "tcp", addr);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("Connection refused"), std::string::npos) << c.error().Text();
  // Fails in SplitHostPort, before any lookup.
  EXPECT_FALSE(Dial(context::Background(), "tcp", "nocolon"));
  // The network name is refused before the address is looked at.
  EXPECT_FALSE(Dial(context::Background(), "udp", "x:1"));
}

}  // namespace
}  // namespace net
