// Network failures. Errors of socket operations carry a mark, so code above the sockets (the
// trace exporter, for one) can tell a network failure from others, and whether it was a time-out.
// Temporary errors (IsTemporary) are network failures too.
#pragma once

#include "platform/errs/errs.h"

namespace net {

// err marked as a network failure, and as a time-out when `timeout`; the text is unchanged.
errs::Error NetError(errs::Error err, bool timeout);
// True when err or an error on its chain is a network failure.
bool IsNetError(const errs::Error& err);
// True when err or an error on its chain is a network time-out.
bool IsTimeout(const errs::Error& err);

}  // namespace net
