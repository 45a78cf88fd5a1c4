// Package signing is linked for its start-up only: it reads QUARN_DISABLE_SIGNING and creates
// its metrics scope. Nothing in the system signs or checks through it.
#pragma once

namespace signing {

// QUARN_DISABLE_SIGNING as read at start; a missing or unparsable value counts as false.
bool SigningDisabled();

// Reads a boolean the way the settings are written: 1 t T TRUE true True / 0 f F FALSE false
// False; anything else is no value.
bool ParseBool(const char* text, bool* out);

}  // namespace signing
