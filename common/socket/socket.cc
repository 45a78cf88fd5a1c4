#include "common/socket/socket.h"

namespace sockets {

errs::Result<std::unique_ptr<net::FdConn>> ExtendedDialer::DialContext(const context::Context& ctx,
                                                                        std::string_view network,
                                                                        std::string_view address) const {
  // The three options have no counterpart here; requesting them succeeds and changes nothing.
  return net::Dial(ctx, network, address);
}

}  // namespace sockets
