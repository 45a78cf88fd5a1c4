/*
 * Names the kind of value a variant currently holds by using its index in a table of fixed names.
 */
#include "platform/sqlvalue/sqlvalue.h"

namespace sqlvalue {

std::string_view TypeName(const Value& v) {
  static constexpr std::string_view kNames[] = {"<nil>",  "int64",     "float64",           "bool",
                                                "[]uint8", "string", "time.Time", "spanner.NullString"};
  // Catches a changed number of kinds but not a reordering; kNames must follow the variant's
  // order.
  static_assert(std::size(kNames) == std::variant_size_v<Value>);
  return kNames[v.index()];
}

}  // namespace sqlvalue
