// Element arenas: growable arrays of 72-byte repair jobs in anonymous memory, outside the
// ordinary allocator, with page release above the live part.
//
// Every placement number may have a queue, each with two arenas and an index table, so small
// rooms cannot each be a mapping of their own: the process would run out of mappings
// (vm.max_map_count) and, with large reservations, of address space. Rooms of up to
// kPooledMaxBytes are page-aligned chunks of a few shared reservations (the page pool); larger
// ones are mappings of their own, which grow with mremap. Either kind is made with MAP_NORESERVE,
// so untouched pages cost no memory.
//
// The page pool is process-wide, because the resources it saves (mappings, address space) are;
// its mutex guards its free lists and reservations. Nothing else here locks: the owning queue's
// lock guards each of its rooms.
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

// One room of anonymous memory: its base and its length in bytes. `chunk` is the size of the
// page-pool chunk that holds it, or 0 for a mapping of its own.
struct Mapping {
  void* base = nullptr;
  uint64_t length = 0;
  uint64_t chunk = 0;

  workq::RepairJob* jobs() const { return static_cast<workq::RepairJob*>(base); }
  uint64_t capacity() const { return length / elementSize; }
};

// The largest room taken from the page pool; larger rooms are mappings of their own.
inline constexpr uint64_t kPooledMaxBytes = uint64_t{2} << 20;

// Zero-filled room for `bytes` bytes (page-granular): a page-pool chunk up to kPooledMaxBytes, a
// mapping of its own above. Fails with "cannot allocate memory" or the system's error.
errs::Result<Mapping> PageAlloc(uint64_t bytes);
// Gives room back: a chunk to the pool (its pages to the system, so it is zero when reused), a
// mapping of its own to the system. An empty one is ignored.
errs::Error PageFree(const Mapping& m);

// Room for n elements (read/write, private, anonymous, no reserve). n = 0 and sizes that do not
// fit the address space fail with the invalid-argument error; the system's error otherwise.
errs::Result<Mapping> memAlloc(uint64_t n);

// Grows `old` to room for n elements, keeping its first `used` elements: in place when its chunk
// has the room, with mremap for a mapping of its own where the kernel has it, else by copying
// into new room. On failure `old` is untouched and still owned by the caller.
errs::Result<Mapping> memRealloc(const Mapping& old, uint64_t used, uint64_t n);

// Gives an arena's room back; an empty one is ignored.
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
// Arena rooms currently held (chunks and mappings of their own).
int64_t LiveMappingsForTest();
// Bytes of address space the page pool has reserved, in all.
uint64_t PoolReservedBytesForTest();
// Lets tests make the next n page releases fail with "invalid argument".
void FailNextReleasesForTest(int n);
}  // namespace internal

}  // namespace workqueue
