/*
 * Reads the Noise switch from the environment once, on the first Init or NoiseEnabled, so later
 * changes to the variable have no effect.
 */
#include "fetchlane/private/piecestore/piecestore.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "occurlog/occurlog.h"
#include "platform/metrics/metrics.h"

namespace piecestore {
namespace {

struct State {
  bool noise_enabled = NoiseEnabledFrom(std::getenv("QUARN_NOISE_DISABLED_EXPERIMENTAL"));
  int64_t default_download_buffer = 262'144;
  int64_t initial_step = 65'536;
  int64_t maximum_step = 262'144;
  int64_t max_upload_block = 563'200;
  int32_t message_timeout_block = 16'384;
  occurlog::Scope events = occurlog::Package();
  metrics::Scope& scope = metrics::Default().ScopeNamed("fetchlane/private/piecestore");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

// The null test comes first because a string_view cannot be built from null. Unset, "TRUE" and "1"
// all leave Noise on.
bool NoiseEnabledFrom(const char* value) { return !(value && std::string_view(value) == "true"); }
bool NoiseEnabled() { return Get().noise_enabled; }
void Init() { Get(); }

}  // namespace piecestore
