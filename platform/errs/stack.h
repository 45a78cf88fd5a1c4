// Call stacks: recording program counters and turning them into function names and source lines.
//
// Symbols come from the program's own debug information (DWARF, read by libbacktrace, which
// ships with the compiler); without it a frame keeps its symbol name and line 0. The
// symbolizer's state is made once per process and is safe for concurrent use.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace errs {

// One frame: the function's name without its parameter list ("ns::Class::Method"), the source
// file and line of the call ("" and 0 when unknown). Inlined calls are frames of their own.
struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

// Return addresses of the calling thread's stack, innermost first, leaving out `skip` frames
// beside this function itself. Async-signal-safe once it has run once in the process.
int CaptureStack(std::span<void*> out, int skip);

// The frames of return addresses (as CaptureStack or backtrace() give them), innermost first.
// Frames without any symbol are left out, and so is everything outside main.
std::vector<Frame> Symbolize(std::span<void* const> pcs);

// A demangled C++ name without its trailing parameter list and qualifiers:
// "ns::f(int) const" becomes "ns::f", "ns::g()::{lambda()#1}::operator()() const" keeps its
// lambda and becomes "ns::g()::{lambda()#1}::operator()".
std::string FunctionName(std::string_view demangled);

}  // namespace errs
