// Start-up values of fetchlane/private/storage/streams/segmentupload: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace segmentupload {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace segmentupload
