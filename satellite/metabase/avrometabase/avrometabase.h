// Start-up values of satellite/metabase/avrometabase: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace avrometabase {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace avrometabase
