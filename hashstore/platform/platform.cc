/*
 * Reports the system page size and answers the mapping calls with a fixed error, so callers must
 * work without mapped views.
 */
#include "hashstore/platform/platform.h"

#include <unistd.h>

namespace platform {

const errs::Class kError("platform");

namespace {
const int64_t kPageSize = [] {
  long n = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, and 4096 is used then.
  return n > 0 ? static_cast<int64_t>(n) : int64_t{4096};
}();
}  // namespace

int64_t PageSize() { return kPageSize; }

errs::Result<std::span<std::byte>> Mmap(int, int64_t) { return errs::Unexpected(kError.New("not implemented")); }

errs::Result<std::span<std::byte>> Mremap(std::span<std::byte>, int64_t) {
  return errs::Unexpected(kError.New("not implemented"));
}

errs::Error Munmap(std::span<std::byte>) { return kError.New("not implemented"); }

// Advice is optional, so doing nothing counts as success.
errs::Error AdviseRandom(std::span<std::byte>) { return {}; }

}  // namespace platform
