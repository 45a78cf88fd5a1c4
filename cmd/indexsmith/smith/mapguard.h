// Reading a file mapping without dying of SIGBUS.
//
// Touching a page of a mapping that lies past the end of its file (the file shrank after it
// was mapped) or that the disk cannot deliver raises SIGBUS. Guarded runs a piece of code that
// reads a mapping so that such a fault ends that code early instead of the process; the
// caller then reads the same bytes with a read call, which reports what went wrong.
//
// The fault unwinds by siglongjmp, so fn must not own anything that needs a destructor, take
// a lock or allocate: plain loops and hash updates over raw pointers only. A SIGBUS outside
// every guarded range goes on to the handler that was installed before the first Guarded call
// (or kills the process, as without it). Guarded runs nest on no thread; threads are
// independent.
#pragma once

#include <cstddef>

namespace smith {

// Runs fn(arg); false when fn faulted reading a page of [lo, lo+n) (and stopped there).
bool Guarded(const void* lo, size_t n, void (*fn)(void*), void* arg);

// Copies n bytes from src (in a mapping) to dst; false when src faulted.
bool GuardedCopy(void* dst, const void* src, size_t n);

}  // namespace smith
