// Start-up values of fetchlane/private/storage/streams/pieceupload: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace pieceupload {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace pieceupload
