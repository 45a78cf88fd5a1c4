// Start-up values of satellite/overlay: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace overlay {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace overlay
