/*
 * Hands out and takes back page-granular anonymous memory. memAlloc, memRealloc and memFree work
 * in element counts and track the rooms held; beneath them PageAlloc and PageFree choose by size
 * between the page pool and a separate mapping. The `chunk` field carries that choice from
 * allocation to release, so a Mapping must come back as it was handed out. markUnused gives up
 * pages inside a room while the room itself stays owned. The atomics at the top are process-wide
 * and mostly serve to inject failures.
 */
#include "satellite/workq/workqueue/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mutex/mutex.h"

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

// Takes one off the counter if it is above zero. A failed exchange reloads n, so the loop tests
// the fresh value and racing callers cannot push the counter below zero.
bool Take(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Skips are used up before failures: with skip 2 and n 1, two calls pass, the third fails and the
// fourth passes.
bool InjectedFailure() {
  if (Take(skip_maps)) return false;
  return Take(fail_next_maps);
}

// Chunks of one page to kPooledMaxBytes, in powers of two, carved from shared reservations. A
// chunk never returns to a reservation and reservations are never unmapped: a free chunk keeps
// only its address space, its pages go back to the system.
class PagePool {
 public:
  // Serves a free chunk of the right class, else carves one from the newest reservation. The
  // Mapping's length is the size asked for and `chunk` the size held: with 4096-byte pages, 5000
  // bytes get an 8192-byte chunk.
  errs::Result<Mapping> Take(uint64_t bytes) {
    const int k = ClassOf(bytes);
    const uint64_t size = pageSize() << k;
    mutex::Lock g(mu_);
    if (!free_[k].empty()) {
      void* p = free_[k].back();
      free_[k].pop_back();
      return Mapping{p, bytes, size};
    }
    if (left_ < size) {
      // The tail of the old reservation goes to the free lists, largest chunks first.
      for (int c = kClasses - 1; c >= 0; --c) {
        const uint64_t cs = pageSize() << c;
        // Ends with left_ at 0, since the tail is a whole number of pages: with 4096-byte pages,
        // 12288 bytes become one chunk of 8192 and one of 4096.
        while (left_ >= cs && cs <= kPooledMaxBytes) {
          free_[c].push_back(next_);
          next_ += cs;
          left_ -= cs;
        }
      }
      void* p = mmap(nullptr, kReservationBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) return errs::Unexpected(SysError(errno));
      next_ = static_cast<char*>(p);
      left_ = kReservationBytes;
      reserved_ += kReservationBytes;
    }
    void* p = next_;
    next_ += size;
    left_ -= size;
    return Mapping{p, bytes, size};
  }

  // The pages are cleared before the chunk is listed, while the caller still owns it; once listed,
  // another thread may take it.
  void Give(const Mapping& m) {
    // Zero when reused (an index table relies on it), and no memory held meanwhile.
    if (madvise(m.base, m.chunk, MADV_DONTNEED) != 0) std::memset(m.base, 0, m.chunk);
    mutex::Lock g(mu_);
    free_[ClassOf(m.chunk)].push_back(m.base);
  }

  uint64_t Reserved() {
    mutex::Lock g(mu_);
    return reserved_;
  }

 private:
  static constexpr int kClasses = 32;
  static constexpr uint64_t kReservationBytes = uint64_t{64} << 20;

  // The smallest class that holds `bytes`: with 4096-byte pages, 4096 gives 0, 4097 gives 1 and 2
  // MiB gives 9.
  static int ClassOf(uint64_t bytes) {
    int k = 0;
    while ((pageSize() << k) < bytes) ++k;
    return k;
  }

  mutex::Mutex mu_;
  std::vector<void*> free_[kClasses] GUARDED_BY(mu_);
  char* next_ GUARDED_BY(mu_) = nullptr;  // the unused part of the newest reservation
  uint64_t left_ GUARDED_BY(mu_) = 0;
  uint64_t reserved_ GUARDED_BY(mu_) = 0;
};

PagePool& Pool() {
  static PagePool* pool = new PagePool();  // never destroyed: rooms may be freed at exit
  return *pool;
}

// The bound is tested by division, before multiplying: 2^62 elements times 72 would wrap to 0.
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
uint64_t PoolReservedBytesForTest() { return Pool().Reserved(); }
bool TakeInjectedMapFailure() { return InjectedFailure(); }
}  // namespace internal

uint64_t pageSize() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

errs::Result<Mapping> PageAlloc(uint64_t bytes) {
  if (bytes == 0) return errs::Unexpected(SysError(EINVAL));
  if (bytes <= kPooledMaxBytes) return Pool().Take(bytes);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return errs::Unexpected(SysError(errno));
  return Mapping{p, bytes, 0};
}

errs::Error PageFree(const Mapping& m) {
  if (m.base == nullptr) return {};
  if (m.chunk != 0) {
    Pool().Give(m);
    return {};
  }
  if (munmap(m.base, m.length) != 0) return SysError(errno);
  return {};
}

errs::Result<Mapping> memAlloc(uint64_t n) {
  auto bytes = BytesFor(n);
  if (!bytes) return errs::Unexpected(bytes.error());
  if (InjectedFailure()) return errs::Unexpected(SysError(ENOMEM));
  auto m = PageAlloc(*bytes);
  if (m) live_mappings.fetch_add(1);
  return m;
}

errs::Result<Mapping> memRealloc(const Mapping& old, uint64_t used, uint64_t n) {
  auto bytes = BytesFor(n);
  if (!bytes) return errs::Unexpected(bytes.error());
  if (InjectedFailure()) return errs::Unexpected(SysError(ENOMEM));
  // With 4096-byte pages, a 4-element room grows in place up to 32 elements (2304 bytes); 64 (4608
  // bytes) need a new chunk.
  if (old.base != nullptr && old.chunk >= *bytes) return Mapping{old.base, *bytes, old.chunk};
#ifdef MREMAP_MAYMOVE
  // Only a mapping of its own may move this way; a chunk is part of a shared reservation. If
  // mremap fails, the copying path below is tried.
  if (remap_enabled && old.base != nullptr && old.chunk == 0) {
    void* p = mremap(old.base, old.length, *bytes, MREMAP_MAYMOVE);
    if (p != MAP_FAILED) return Mapping{p, *bytes, 0};
  }
#endif
  auto fresh = PageAlloc(*bytes);
  if (!fresh) return fresh;
  if (used > 0) std::memcpy(fresh->base, old.base, used * elementSize);
  // The old room was only read so far, so when it cannot be freed the new one is dropped and the
  // caller keeps the old.
  if (errs::Error err = PageFree(old)) {
    (void)PageFree(*fresh);
    return errs::Unexpected(err);
  }
  // Replacing a room leaves the count alone; only growth from an empty Mapping adds one.
  if (old.base == nullptr) live_mappings.fetch_add(1);
  return fresh;
}

errs::Error memFree(const Mapping& m) {
  if (m.base == nullptr) return {};
  if (errs::Error err = PageFree(m)) return err;
  live_mappings.fetch_sub(1);
  return {};
}

// Returning H unchanged lets the gap build up until a later call finds whole pages in it. With
// 4096-byte pages, L 100, H 199,999 and T 1000 keep 200 elements and release bytes 16,384 to
// 14,397,440 of the room.
MarkResult markUnused(const Mapping& m, uint64_t L, uint64_t H, uint64_t T) {
  // Signed distance: a length one above the high-water mark is "nothing to release".
  if (static_cast<int64_t>(H) - static_cast<int64_t>(L) < static_cast<int64_t>(T)) return {H, {}};
  const uint64_t keep = L + std::min<uint64_t>(T / 10, 1000);
  if (keep * elementSize >= m.length) return {H, {}};
  const uint64_t base = reinterpret_cast<uintptr_t>(m.base);
  // Starts one page past the page holding element `keep`, and the end is rounded down, so the
  // pages holding `keep` and H both stay.
  const uint64_t start = ((base + keep * elementSize) & pageMask()) + pageSize();
  uint64_t end = (base + H * elementSize) & pageMask();
  if (end == ((base + m.length) & pageMask())) end -= pageSize();
  if (end <= start) return {H, {}};
  if (Take(fail_next_releases)) return {H, SysError(EINVAL)};
  // After MADV_FREE a page may read as old data or as zeros until it is written again, so nothing
  // above the live length may be read before a write.
  if (madvise(reinterpret_cast<void*>(start), end - start, MADV_FREE) != 0) return {H, SysError(errno)};
  return {keep, {}};
}

}  // namespace workqueue
