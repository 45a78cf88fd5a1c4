/*
 * Dials a local listener with all switches off and then all on, and sends two bytes over each
 * connection.
 */
#include "common/socket/socket.h"

#include <gtest/gtest.h>

namespace sockets {
namespace {

TEST(ExtendedDialer, SwitchesDoNotChangeTheDial) {
  // Port 0 lets the system choose a free port, so the address is read back below.
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  const std::string addr = (*listener)->Addr();
  for (ExtendedDialer d : {ExtendedDialer{}, ExtendedDialer{true, true, true}}) {
    auto conn = d.DialContext(context::Background(), "tcp", addr);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto accepted = (*listener)->Accept(context::Background());
    ASSERT_TRUE(accepted.has_value());
    const uint8_t msg[] = {'h', 'i'};
    ASSERT_TRUE((*conn)->Write(msg).has_value());
    uint8_t buf[2];
    auto n = (*accepted)->Read(buf);
    ASSERT_TRUE(n.has_value());
    // A stream read may return fewer bytes than were written.
    EXPECT_GE(*n, 1u);
  }
}

}  // namespace
}  // namespace sockets
