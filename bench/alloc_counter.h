// Counts every heap allocation of a benchmark program, through replacements of the global
// operator new and delete (malloc and free underneath). Replacements may not be inline, so
// include this header in exactly one .cc of a program; each benchmark is a single .cc.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchalloc {

inline std::atomic<uint64_t> g_allocs{0};

// Allocations made so far by the whole process; take differences around the measured code.
inline uint64_t Count() { return g_allocs.load(std::memory_order_relaxed); }

}  // namespace benchalloc

// The replacements pair malloc with free on purpose; g++ cannot see that the pair is ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  benchalloc::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  benchalloc::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
