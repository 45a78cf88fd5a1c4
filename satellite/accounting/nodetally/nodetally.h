// Start-up values of satellite/accounting/nodetally: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace nodetally {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace nodetally
