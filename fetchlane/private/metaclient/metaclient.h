// Start-up values of fetchlane/private/metaclient: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <cstddef>
#include <zstd.h>

namespace metaclient {

// The size of the decoder's window, and so of its memory, is capped at 64 MiB.
inline constexpr size_t kDecoderMaxMemory = 64 << 20;
// The package's Zstandard decoder, with no input attached.
ZSTD_DCtx* Decoder();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace metaclient
