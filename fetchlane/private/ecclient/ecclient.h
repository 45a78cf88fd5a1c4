// Start-up values of fetchlane/private/ecclient: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace ecclient {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace ecclient
