// Start-up values of fetchlane/private/storage/streams: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <cstdint>


namespace streams {

// "1", "t", "T", "true", "TRUE" and "True" are true; anything else, or no value, is false.
bool BoolFrom(const char* value);
// A 64-bit integer whose base follows its prefix; no value or an unreadable one gives 0, a value
// out of range the nearest limit.
int64_t Int64From(const char* value);
// The switches as read at start.
bool PrefetchForceReads();
int64_t PrefetchBytesRemaining();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace streams
