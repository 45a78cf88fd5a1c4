// Start-up values of satellite/metainfo: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <re2/re2.h>

namespace metainfo {

// A dotted IPv4 address, parts 0 to 255 without leading zeros.
const RE2& IPv4Regexp();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace metainfo
