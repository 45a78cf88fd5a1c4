// TCP shorthands over the socket layer of net.h, for callers that have no context at hand.
//
// There is one Listener and one Conn interface in the program (net.h); these helpers only fill
// in the network name and a background context.
#pragma once

#include <memory>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/net/net.h"

namespace net {

// Listens on "host:port", ":port" (every address) or "[v6]:port"; port 0 picks a free one.
errs::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr);
// Connects to "host:port" (numeric or resolvable host).
errs::Result<std::unique_ptr<Conn>> DialTCP(std::string_view addr);

}  // namespace net
