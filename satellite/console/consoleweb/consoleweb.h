// Start-up values of satellite/console/consoleweb: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <re2/re2.h>

namespace consoleweb {

// The "for" element of a forwarding header, in any case.
const RE2& ForwardedForRegexp();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace consoleweb
