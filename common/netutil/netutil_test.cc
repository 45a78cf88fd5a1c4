/*
 * Checks the close wrapper against a fake connection that counts its closes. Meter totals carry
 * over between tests of one process, so the wrapper tests compare totals before and after. The
 * time-out setter is called on a socket pair.
 */
#include "common/netutil/netutil.h"

#include <gtest/gtest.h>

#include "platform/metrics/metrics.h"

namespace netutil {
namespace {

// Records how often it was closed.
class FakeConn : public net::Conn {
 public:
  explicit FakeConn(int* closes) : closes_(closes) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Needs a buffer of at least one byte, since the size is not checked.
    buf[0] = 'r';
    return 1;
  }
  errs::Result<size_t> Write(std::span<const uint8_t> data) override { return data.size(); }
  errs::Error Close() override {
    ++*closes_;
    // A second close returns an error, so a wrapper that forwarded both calls would fail the
    // test's second Close check as well as the count.
    return *closes_ == 1 ? errs::Error() : errs::New("closed twice");
  }
  std::string LocalAddr() const override { return "l"; }
  std::string RemoteAddr() const override { return "r"; }

 private:
  int* closes_;
};

int64_t Events(const char* name) { return metrics::Default().ScopeNamed("netutil").GetMeter(name).Total(); }

TEST(TrackClose, CloseTwiceClosesOnce) {
  int closes = 0;
  const int64_t closed_before = Events("connection_closed");
  const int64_t leaked_before = Events("connection_leaked");
  {
    auto conn = TrackClose(std::make_unique<FakeConn>(&closes));
    uint8_t b[1];
    EXPECT_EQ(*conn->Read(b), 1u);
    EXPECT_EQ(conn->RemoteAddr(), "r");
    EXPECT_NE(conn->NetConn(), nullptr);
    EXPECT_FALSE(conn->Close());
    EXPECT_FALSE(conn->Close());  // the first result again; no second close
  }
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(Events("connection_closed") - closed_before, 2);
  EXPECT_EQ(Events("connection_leaked") - leaked_before, 0);
}

TEST(TrackClose, LeakIsCountedAndClosed) {
  int closes = 0;
  // The scope ends without Close, so the destructor does both the counting and the closing.
  const int64_t leaked_before = Events("connection_leaked");
  { auto conn = TrackClose(std::make_unique<FakeConn>(&closes)); }
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(Events("connection_leaked") - leaked_before, 1);
}

TEST(SetUserTimeout, NoOp) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_FALSE(SetUserTimeout(*pair->first, timeutil::kSecond));
}

}  // namespace
}  // namespace netutil
