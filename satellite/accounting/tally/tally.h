// Start-up values of satellite/accounting/tally: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace tally {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace tally
