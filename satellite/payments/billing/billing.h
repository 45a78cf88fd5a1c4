// Start-up values of satellite/payments/billing: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace billing {

// Payment networks to their chain identifiers.
const std::map<std::string, std::vector<int64_t>>& ChainIDs();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace billing
