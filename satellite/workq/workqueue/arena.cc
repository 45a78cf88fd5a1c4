#include "satellite/workq/workqueue/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace workqueue {

namespace {

std::atomic<bool> remap_enabled{true};
std::atomic<int> fail_next_maps{0};
std::atomic<int> skip_maps{0};
std::atomic<int> fail_next_releases{0};
std::atomic<int64_t> live_mappings{0};

// The system error's text in the lower-case form the rest of the program prints.
errs::Error SysError(int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return errs::New(std::move(text));
}

bool Take(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

bool InjectedFailure() {
  if (Take(skip_maps)) return false;
  return Take(fail_next_maps);
}

errs::Result<uint64_t> BytesFor(uint64_t n) {
  if (n == 0 || n > (uint64_t{1} << 47) / elementSize) return errs::Unexpected(SysError(EINVAL));
  return n * elementSize;
}

}  // namespace

namespace internal {
void SetRemapEnabledForTest(bool enabled) { remap_enabled = enabled; }
void FailNextMapsForTest(int n, int skip) {
  skip_maps = skip;
  fail_next_maps = n;
}
void FailNextReleasesForTest(int n) { fail_next_releases = n; }
int64_t LiveMappingsForTest() { return live_mappings.load(); }
bool TakeInjectedMapFailure() { return InjectedFailure(); }
}  // namespace internal

uint64_t pageSize() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

errs::Result<Mapping> memAlloc(uint64_t n) {
  auto bytes = BytesFor(n);
  if (!bytes) return errs::Unexpected(bytes.error());
  if (InjectedFailure()) return errs::Unexpected(SysError(ENOMEM));
  void* p = mmap(nullptr, *bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return errs::Unexpected(SysError(errno));
  live_mappings.fetch_add(1);
  return Mapping{p, *bytes};
}

errs::Result<Mapping> memRealloc(const Mapping& old, uint64_t used, uint64_t n) {
  auto bytes = BytesFor(n);
  if (!bytes) return errs::Unexpected(bytes.error());
  if (InjectedFailure()) return errs::Unexpected(SysError(ENOMEM));
#ifdef MREMAP_MAYMOVE
  if (remap_enabled && old.base != nullptr) {
    void* p = mremap(old.base, old.length, *bytes, MREMAP_MAYMOVE);
    if (p != MAP_FAILED) return Mapping{p, *bytes};
  }
#endif
  auto fresh = memAlloc(n);
  if (!fresh) return fresh;
  if (used > 0) std::memcpy(fresh->base, old.base, used * elementSize);
  if (old.base != nullptr && munmap(old.base, old.length) != 0) {
    errs::Error err = SysError(errno);
    (void)memFree(*fresh);
    return errs::Unexpected(err);
  }
  if (old.base != nullptr) live_mappings.fetch_sub(1);
  return fresh;
}

errs::Error memFree(const Mapping& m) {
  if (m.base == nullptr) return {};
  if (munmap(m.base, m.length) != 0) return SysError(errno);
  live_mappings.fetch_sub(1);
  return {};
}

MarkResult markUnused(const Mapping& m, uint64_t L, uint64_t H, uint64_t T) {
  // Signed distance: a length one above the high-water mark is "nothing to release".
  if (static_cast<int64_t>(H) - static_cast<int64_t>(L) < static_cast<int64_t>(T)) return {H, {}};
  const uint64_t keep = L + std::min<uint64_t>(T / 10, 1000);
  if (keep * elementSize >= m.length) return {H, {}};
  const uint64_t base = reinterpret_cast<uintptr_t>(m.base);
  const uint64_t start = ((base + keep * elementSize) & pageMask()) + pageSize();
  uint64_t end = (base + H * elementSize) & pageMask();
  if (end == ((base + m.length) & pageMask())) end -= pageSize();
  if (end <= start) return {H, {}};
  if (Take(fail_next_releases)) return {H, SysError(EINVAL)};
  if (madvise(reinterpret_cast<void*>(start), end - start, MADV_FREE) != 0) return {H, SysError(errno)};
  return {keep, {}};
}

}  // namespace workqueue
