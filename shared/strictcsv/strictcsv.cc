/*
 * Builds the ordered list of type identities behind KnownTypes once, on the first call of either
 * public function.
 */
#include "shared/strictcsv/strictcsv.h"

namespace strictcsv {
namespace {

struct State {
  std::vector<std::type_index> types{typeid(Marshaler), typeid(Unmarshaler), typeid(TextMarshaler),
                                     typeid(TextUnmarshaler), typeid(std::string), typeid(bool), typeid(int64_t),
                                     typeid(uint64_t), typeid(double)};
};

const State& Get() {
  // Never deleted, so references to it stay valid during static destruction.
  static const State* state = new State();
  return *state;
}

}  // namespace

const std::vector<std::type_index>& KnownTypes() { return Get().types; }
void Init() { Get(); }

}  // namespace strictcsv
