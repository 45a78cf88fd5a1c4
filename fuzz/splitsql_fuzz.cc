// Splitting arbitrary scripts never reads past them, and every statement it returns holds
// something besides white space, with no more statements than semicolons allow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shared/dbutil/tidbutil/tidbutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view script(reinterpret_cast<const char*>(data), size);
  auto statements = tidbutil::SplitSQLStatements(script);
  if (!statements) return 0;
  size_t semicolons = static_cast<size_t>(std::count(script.begin(), script.end(), ';'));
  if (statements->size() > semicolons + 1) std::abort();
  for (const std::string& s : *statements) {
    if (s.empty() || s.size() > size) std::abort();
    if (s.find_first_not_of(" \t\n\v\f\r") == std::string::npos) std::abort();
  }
  return 0;
}
