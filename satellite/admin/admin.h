// Start-up values of satellite/admin: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace admin {

// Account freeze kinds: name and number.
const std::vector<std::pair<std::string, int>>& FreezeKinds();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace admin
