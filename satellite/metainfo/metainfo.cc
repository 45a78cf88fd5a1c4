/*
 * Holds the package's metrics and event scopes and a compiled IPv4 pattern, built together by the
 * first call of Init or IPv4Regexp.
 */
#include "satellite/metainfo/metainfo.h"

#include "occurlog/occurlog.h"
#include "platform/metrics/metrics.h"

namespace metainfo {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/metainfo");
  occurlog::Scope events = occurlog::Package();
  occurlog::Scope events2 = occurlog::Package();
  RE2 ipv4{R"re(^(([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\.){3}([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])$)re"};
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

const RE2& IPv4Regexp() { return Get().ipv4; }
void Init() { Get(); }

}  // namespace metainfo
