/*
 * Forwards to Listen and Dial with the network fixed to tcp, turning the dialed FdConn into an
 * owning Conn pointer.
 */
#include "platform/net/listen.h"

namespace net {

errs::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) { return Listen("tcp", addr); }

errs::Result<std::unique_ptr<Conn>> DialTCP(std::string_view addr) {
  auto c = Dial(context::Background(), "tcp", addr);
  if (!c) return errs::Unexpected(c.error());
  return std::unique_ptr<Conn>(std::move(*c));
}

}  // namespace net
