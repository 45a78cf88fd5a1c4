// Start-up values of fetchlane/private/eestream: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace eestream {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace eestream
