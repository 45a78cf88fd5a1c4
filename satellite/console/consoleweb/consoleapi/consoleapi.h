// Start-up values of satellite/console/consoleweb/consoleapi: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace consoleapi {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace consoleapi
