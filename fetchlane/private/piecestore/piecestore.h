// Start-up values of fetchlane/private/piecestore: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace piecestore {

// The Noise switch from QUARN_NOISE_DISABLED_EXPERIMENTAL: off only for exactly "true".
bool NoiseEnabledFrom(const char* value);
// The switch as read at start.
bool NoiseEnabled();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace piecestore
