/*
 * Turns template arguments into a map and publishes that function under "dict" in a table built
 * once, by whichever of Init or TemplateFuncs runs first.
 */
#include "satellite/mailservice/mailservice.h"

#include "platform/metrics/metrics.h"

namespace mailservice {

errs::Result<Dict> templateDict(std::span<const std::any> values) {
  if (values.size() % 2 != 0) return errs::Unexpected(errs::New("dict requires key/value pairs"));
  Dict out;
  for (size_t i = 0; i < values.size(); i += 2) {
    // Matches std::string exactly; a const char* key is refused.
    const auto* key = std::any_cast<std::string>(&values[i]);
    // With i = 2, the second pair's key, the message says argument 3.
    if (!key) return errs::Unexpected(errs::Newf("dict key at argument {} must be a string", i + 1));
    out[*key] = values[i + 1];
  }
  return out;
}

namespace {
struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/mailservice");
  std::map<std::string, TemplateFunc> funcs{{"dict", templateDict}};
};
const State& Get() {
  static const State* s = new State();
  return *s;
}
}  // namespace

const std::map<std::string, TemplateFunc>& TemplateFuncs() { return Get().funcs; }
void Init() { Get(); }

}  // namespace mailservice
