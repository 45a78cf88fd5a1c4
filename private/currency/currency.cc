/*
 * Builds the largest int64_t as a big integer once, on first use, and never frees it, so
 * references stay valid.
 */
#include "private/currency/currency.h"

namespace currency {
namespace {

struct State {
  boost::multiprecision::cpp_int max_int64{std::numeric_limits<int64_t>::max()};
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

const boost::multiprecision::cpp_int& MaxInt64() { return Get().max_int64; }
void Init() { Get(); }

}  // namespace currency
