// Start-up values of satellite/compensation: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <boost/multiprecision/cpp_dec_float.hpp>
#include <map>
#include <string>
#include <vector>

namespace compensation {

// Exact decimals (50 significant digits, far more than any constant here needs).
using Decimal = boost::multiprecision::cpp_dec_float_50;
// Payout network names to their canonical name.
const std::map<std::string, std::string>& PayoutNetworks();
// The package's decimal constants, in the order they are made.
const std::vector<Decimal>& Decimals();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace compensation
