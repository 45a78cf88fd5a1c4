// Column values as database drivers hand them to Scan methods and take them from Value
// methods: the SQL driver's value kinds plus Spanner's nullable text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/timeutil/timeutil.h"

namespace sqlvalue {

// Spanner's nullable string column.
struct NullString {
  std::string value;
  bool valid = false;
};

// std::monostate is SQL NULL.
using Value =
    std::variant<std::monostate, int64_t, double, bool, std::vector<uint8_t>, std::string, timeutil::Time, NullString>;

// The name a "%T" shows for the value's kind: "<nil>", "int64", "float64", "bool", "[]uint8",
// "string", "time.Time", "spanner.NullString".
std::string_view TypeName(const Value& v);

}  // namespace sqlvalue
