// A TCP dialer with three socket switches. On this platform none of the three settings exists,
// so each is accepted and has no effect: a dial with switches behaves exactly like one without.
// The namespace is "sockets" because "socket" is the POSIX function in the global namespace.
#pragma once

#include <memory>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/net/net.h"

namespace sockets {

struct ExtendedDialer {
  bool LowPrioCongestionControl = false;
  bool LowEffortQoS = false;
  bool TCPFastOpenConnect = false;

  // Dials like the platform's stream dialer; the context bounds the dial.
  errs::Result<std::unique_ptr<net::FdConn>> DialContext(const context::Context& ctx, std::string_view network,
                                                         std::string_view address) const;
};

}  // namespace sockets
