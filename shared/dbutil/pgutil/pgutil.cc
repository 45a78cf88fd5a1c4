#include "shared/dbutil/pgutil/pgutil.h"

#include <vector>

#include "platform/metrics/metrics.h"

namespace pgutil {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("shared/dbutil/pgutil");
  RE2 foreign_key{R"re(^FOREIGN KEY \(([^)]+)\) REFERENCES ([[:word:]]+)\(([^)]+)\)(?:\s*ON UPDATE (CASCADE|RESTRICT|SET NULL|SET DEFAULT|NO ACTION))?(?:\s*ON DELETE (CASCADE|RESTRICT|SET NULL|SET DEFAULT|NO ACTION))?$)re"};
  RE2 index{R"re(^CREATE( UNIQUE)? INDEX (.*) ON .*\.(.*) USING btree \(([^)]+)\)(?: STORING \([^)]+\))?(?: WHERE (.+))?)re"};
  RE2 type_cast{R"re(::(:)?[a-zA-Z0-9_ ]+)re"};
  std::vector<std::string> index_words_deleted{" ASC", " DESC", " NULLS", " FIRST", " LAST"};
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

const RE2& ForeignKeyRegexp() { return Get().foreign_key; }
const RE2& IndexRegexp() { return Get().index; }
const RE2& TypeCastRegexp() { return Get().type_cast; }
std::string DeleteIndexWords(std::string_view text) {
  // One left-to-right pass, earlier words first at each position, as a replacer does.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    for (const auto& w : Get().index_words_deleted) {
      if (text.substr(i).starts_with(w)) {
        i += w.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}
void Init() { Get(); }

}  // namespace pgutil
