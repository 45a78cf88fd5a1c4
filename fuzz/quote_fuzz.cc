// Quoting arbitrary bytes never reads past them and always yields a closed quoted text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/strfmt/strfmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string q = strfmt::Quote(std::string_view(reinterpret_cast<const char*>(data), size));
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  return 0;
}
