// Start-up values of private/currency: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <limits>

namespace currency {

// The largest signed 64-bit number as an arbitrary-precision integer.
const boost::multiprecision::cpp_int& MaxInt64();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace currency
