// Per-rpc byte counters, shared between the streams that update them and whoever reads them.
#pragma once

#include <atomic>
#include <cstdint>

namespace vrelstats {

struct Snapshot {
  uint64_t Read = 0;
  uint64_t Written = 0;
};

// Data bytes (frame headers not counted) that streams of one rpc read and wrote. Only changed
// by atomic additions; a snapshot may mix counts taken at slightly different moments.
struct Stats {
  std::atomic<uint64_t> Read{0};
  std::atomic<uint64_t> Written{0};

  Snapshot AtomicClone() const {
    return {Read.load(std::memory_order_relaxed), Written.load(std::memory_order_relaxed)};
  }
};

// Both do nothing when the counters are absent.
inline void AddRead(Stats* s, uint64_t n) {
  if (s) s->Read.fetch_add(n, std::memory_order_relaxed);
}
inline void AddWritten(Stats* s, uint64_t n) {
  if (s) s->Written.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace vrelstats
