#include "platform/udp/udp.h"

#include <gtest/gtest.h>

namespace udp {
namespace {

// A bind to a taken address says so by its cause, with the system's text; other failures do not.
TEST(Listen, AddressInUseIsKnownByItsCause) {
  auto first = Listen("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().Text();
  std::string addr = (*first)->LocalAddr();
  auto second = Listen(addr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsAddressInUse(second.error()));
  EXPECT_EQ(second.error().Text(), "listen udp " + addr + ": Address already in use");

  for (std::string bad : {"127.0.0.1:notaport", "no-port", "192.0.2.1:0"}) {
    auto r = Listen(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(IsAddressInUse(r.error())) << r.error().Text();
  }
  ASSERT_FALSE((*first)->Close());
  EXPECT_TRUE(Listen(addr)) << "free again";
}

}  // namespace
}  // namespace udp
