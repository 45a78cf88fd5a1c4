// Start-up values of satellite/nodestats: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <boost/multiprecision/cpp_dec_float.hpp>

namespace nodestats {

using Decimal = boost::multiprecision::cpp_dec_float_50;

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace nodestats
