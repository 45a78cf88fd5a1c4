// Start-up values of satellite/metabase/rangedloop: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace rangedloop {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace rangedloop
