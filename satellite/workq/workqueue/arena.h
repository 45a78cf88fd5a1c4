// Element arenas: growable arrays of 72-byte repair jobs in anonymous memory mappings of their
// own, outside the ordinary allocator, with page release above the live part.
//
// Mappings are made with MAP_NORESERVE, so a large initial capacity reserves address space, not
// memory; untouched pages cost nothing until written. Nothing here locks: the owning queue's
// lock guards every mapping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/errs/errs.h"
#include "satellite/workq/job.h"

namespace workqueue {

// The size of one element in bytes; every mapping length is a count of elements times this.
inline constexpr uint64_t elementSize = sizeof(workq::RepairJob);
static_assert(elementSize == 72);

// The system's page size, read once at start.
uint64_t pageSize();
// All address bits above the page offset.
inline uint64_t pageMask() { return ~(pageSize() - 1); }

// One anonymous mapping: its base and its length in bytes.
struct Mapping {
  void* base = nullptr;
  uint64_t length = 0;

  workq::RepairJob* jobs() const { return static_cast<workq::RepairJob*>(base); }
  uint64_t capacity() const { return length / elementSize; }
};

// Maps room for n elements (read/write, private, anonymous, no reserve). n = 0 and sizes that do
// not fit the address space fail with the invalid-argument error; the system's error otherwise.
errs::Result<Mapping> memAlloc(uint64_t n);

// Grows `old` to room for n elements, keeping its first `used` elements. Moves the mapping with
// mremap where the kernel has it and copies into a new mapping only when that fails. On failure
// `old` is untouched and still owned by the caller.
errs::Result<Mapping> memRealloc(const Mapping& old, uint64_t used, uint64_t n);

// Unmaps a mapping; an empty one is ignored.
errs::Error memFree(const Mapping& m);

struct MarkResult {
  uint64_t highWater;
  errs::Error err;
};

// Releases the pages between the live part (new length L plus a little slack) and the high-water
// mark H once at least T elements lie between them; returns the new high-water mark.
MarkResult markUnused(const Mapping& m, uint64_t L, uint64_t H, uint64_t T);

namespace internal {
// Lets tests take the copying growth path.
void SetRemapEnabledForTest(bool enabled);
// Lets tests make n mappings fail with "cannot allocate memory", after `skip` that succeed.
void FailNextMapsForTest(int n, int skip = 0);
// True when a failure injected by FailNextMapsForTest is due; for the index's own mappings.
bool TakeInjectedMapFailure();
// Arena mappings currently mapped by this package.
int64_t LiveMappingsForTest();
// Lets tests make the next n page releases fail with "invalid argument".
void FailNextReleasesForTest(int n);
}  // namespace internal

}  // namespace workqueue
