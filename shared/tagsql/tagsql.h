// Start-up values of shared/tagsql: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace tagsql {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace tagsql
