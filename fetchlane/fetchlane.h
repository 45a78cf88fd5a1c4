// Start-up values of fetchlane: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace fetchlane {

// 4 when the Noise switch of the piece store client is on, 0 when it is off.
int PackageNumber();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace fetchlane
