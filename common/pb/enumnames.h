// Value names of further enums of the network's schema that no message of this system uses.
// Kept so that the package carries the same tables as the rest of the network; nothing reads
// them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pb {

struct EnumValueName {
  int32_t number;
  std::string_view name;
};

// One table per enum, each in number order.
std::span<const std::span<const EnumValueName>> OtherEnumTables();

}  // namespace pb
