#include "shared/dbutil/dbschema/dbschema.h"

namespace dbschema {
namespace {

struct State {
  RE2 name{R"re(^(?:[a-zA-Z0-9_](?:-[a-zA-Z0-9_]|[a-zA-Z0-9_])?)+$)re"};
  RE2 qualified_name{R"re(^(?:[a-zA-Z0-9_](?:-[a-zA-Z0-9_]|[a-zA-Z0-9_])?)+(?:\.(?:[a-zA-Z0-9_](?:-[a-zA-Z0-9_]|[a-zA-Z0-9_])?)+)?$)re"};
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

const RE2& NameRegexp() { return Get().name; }
const RE2& QualifiedNameRegexp() { return Get().qualified_name; }
void Init() { Get(); }

}  // namespace dbschema
