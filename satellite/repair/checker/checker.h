// Start-up values of satellite/repair/checker: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace checker {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace checker
