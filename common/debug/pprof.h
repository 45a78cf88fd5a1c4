// The profiling pages' work, inside the debug package: CPU profiles from gperftools' profiler
// and program counter lookups.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace debug::internal {

// A CPU profile of the whole process over `duration` (shorter when ctx ends first), in the
// pprof format gperftools writes. The profiler is process-wide: a second profile while one runs
// fails, and so does one when another user of the profiler (CPUPROFILE) holds it.
errs::Result<std::string> CPUProfile(const context::Context& ctx, std::chrono::seconds duration);

// The answer of the symbol page: for "0x<hex>" program counters separated by "+" (or blanks),
// one line "0x<hex> <function>" per counter that names a function.
std::string SymbolTable(std::string_view request);

}  // namespace debug::internal
