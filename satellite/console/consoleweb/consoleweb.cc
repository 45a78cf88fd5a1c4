/*
 * Compiles the header expression and obtains the metrics scope once, on first use.
 */
#include "satellite/console/consoleweb/consoleweb.h"

#include "platform/metrics/metrics.h"

namespace consoleweb {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/console/consoleweb");
  // Group 1 holds the value: "proto=http;For=abc, x" yields "abc".
  RE2 forwarded_for{R"re((?i:(?:^|;)for=([^,; ]+)))re"};
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

const RE2& ForwardedForRegexp() { return Get().forwarded_for; }
void Init() { Get(); }

}  // namespace consoleweb
