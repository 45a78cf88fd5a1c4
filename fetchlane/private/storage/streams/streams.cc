/*
 * Reads two prefetch settings from the environment on the first call of Init or either getter and
 * keeps them. The two parsers never fail: bad text falls back to false or 0.
 */
#include "fetchlane/private/storage/streams/streams.h"

#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"
#include "platform/strconv/strconv.h"

namespace streams {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("fetchlane/private/storage/streams");
  bool force_reads = BoolFrom(std::getenv("QUARN_EXP_FETCHLANE_DOWNLOAD_PREFETCH_FORCE_READS"));
  int64_t bytes_remaining = Int64From(std::getenv("QUARN_EXP_FETCHLANE_DOWNLOAD_PREFETCH_BYTES_REMAINING"));
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

bool BoolFrom(const char* value) {
  if (!value) return false;
  const std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}
int64_t Int64From(const char* value) {
  if (!value) return 0;
  auto v = strconv::ParseInt(value, 0, 64);
  if (v) return *v;
  // Only range errors go on to the limits; text such as "abc" gives 0.
  if (!errs::Is(v.error(), strconv::ErrRange())) return 0;
  // The sign picks the limit: "-99999999999999999999" gives the minimum, the same digits without
  // it the maximum.
  return value[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}
bool PrefetchForceReads() { return Get().force_reads; }
int64_t PrefetchBytesRemaining() { return Get().bytes_remaining; }
void Init() { Get(); }

}  // namespace streams
