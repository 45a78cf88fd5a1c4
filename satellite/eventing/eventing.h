// Start-up values of satellite/eventing: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <future>
#include <set>
#include <string>

namespace eventing {

const std::set<std::string>& BucketEventNames();
// Always ready.
const std::shared_future<void>& Ready();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace eventing
