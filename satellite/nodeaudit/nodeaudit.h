// Start-up values of satellite/nodeaudit: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace nodeaudit {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace nodeaudit
