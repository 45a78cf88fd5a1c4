#include "platform/errs/stack.h"

#include QUARN_BACKTRACE_H
#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

namespace errs {

namespace {

std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

void OnError(void*, const char*, int) {}

// Reading the debug information maps the program's debug sections and builds tables of about
// their size. Under an address-space limit without room for three times the program's file,
// that headroom is not spent: frames are named by the dynamic linker alone (DynamicFrame).
bool RoomForDebugInfo() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return true;
  struct stat exe{};
  if (::stat("/proc/self/exe", &exe) != 0) return false;
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  if (!(statm >> pages)) return false;
  uint64_t used = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return used + 3 * static_cast<uint64_t>(exe.st_size) < lim.rlim_cur;
}

// Made on the first use that finds room; never freed: frames are symbolized until the last
// thread ends.
backtrace_state* State() {
  static std::mutex mu;
  static backtrace_state* state = nullptr;
  std::lock_guard lock(mu);
  if (state == nullptr && RoomForDebugInfo()) {
    state = backtrace_create_state(nullptr, /*threaded=*/1, OnError, nullptr);
  }
  return state;
}

// The frame of pc from the dynamic symbol table, or "<module>+0x<offset>".
Frame DynamicFrame(uintptr_t pc) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0) return {};
  if (info.dli_sname != nullptr) return Frame{FunctionName(Demangle(info.dli_sname)), "", 0};
  const char* module = info.dli_fname ? std::strrchr(info.dli_fname, '/') : nullptr;
  module = module ? module + 1 : (info.dli_fname ? info.dli_fname : "?");
  return Frame{fmt::format("{}+{:#x}", module, pc - reinterpret_cast<uintptr_t>(info.dli_fbase)), "", 0};
}

int OnPC(void* data, uintptr_t, const char* file, int line, const char* function) {
  if (function == nullptr) return 0;
  static_cast<std::vector<Frame>*>(data)->push_back(Frame{Demangle(function), file ? file : "", line});
  return 0;
}

void OnSym(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = Demangle(symname);
}


}  // namespace

int CaptureStack(std::span<void*> out, int skip) {
  // The unwinder directly: glibc's backtrace() may be wrapped (sanitizers do), which would
  // shift the frames to skip.
  struct Walk {
    std::span<void*> out;
    int skip;
    int count;
  } walk{out, 1 + skip, 0};  // this function, then the skipped callers
  _Unwind_Backtrace(
      [](_Unwind_Context* ctx, void* data) -> _Unwind_Reason_Code {
        auto* w = static_cast<Walk*>(data);
        if (w->skip > 0) {
          w->skip--;
          return _URC_NO_REASON;
        }
        if (w->count >= static_cast<int>(w->out.size())) return _URC_END_OF_STACK;
        uintptr_t ip = _Unwind_GetIP(ctx);
        if (ip == 0) return _URC_END_OF_STACK;
        w->out[w->count++] = reinterpret_cast<void*>(ip);
        return _URC_NO_REASON;
      },
      &walk);
  return walk.count;
}

std::string FunctionName(std::string_view s) {
  // Trailing qualifiers of a member function.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (s.ends_with(q)) {
        s.remove_suffix(q.size());
        again = true;
      }
    }
  }
  if (s.ends_with(')')) {
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') depth++;
      if (s[i] == '(' && --depth == 0) {
        s = s.substr(0, i);  // "operator()" keeps its own parentheses
        break;
      }
    }
  }
  // The return type in front of a template function's name.
  int depth = 0;
  for (size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == '>' || c == ')' || c == ']' || c == '}') depth++;
    if (c == '<' || c == '(' || c == '[' || c == '{') depth--;
    if (c == ' ' && depth == 0 && !s.substr(0, i).ends_with("operator")) return std::string(s.substr(i + 1));
  }
  return std::string(s);
}

std::vector<Frame> Symbolize(std::span<void* const> pcs) {
  std::vector<Frame> frames;
  backtrace_state* state = State();
  for (void* p : pcs) {
    // A return address points behind the call; the call itself is one byte before.
    auto pc = reinterpret_cast<uintptr_t>(p) - 1;
    if (state == nullptr) {
      Frame f = DynamicFrame(pc);
      if (f.function.empty()) continue;
      bool is_main = f.function == "main";
      frames.push_back(std::move(f));
      if (is_main) break;
      continue;
    }
    // Debug information gives lines and inlined calls (innermost first); the symbol table
    // gives the full name of the function the code belongs to.
    std::vector<Frame> here;
    backtrace_pcinfo(state, pc, OnPC, OnError, &here);
    std::string symbol;
    backtrace_syminfo(state, pc, OnSym, OnError, &symbol);
    if (here.empty() && symbol.empty()) continue;
    if (here.empty()) here.push_back(Frame{});
    if (!symbol.empty()) here.back().function = symbol;
    bool is_main = false;
    for (auto& f : here) {
      f.function = FunctionName(f.function);
      is_main = f.function == "main";
      frames.push_back(std::move(f));
    }
    if (is_main) break;
  }
  return frames;
}

}  // namespace errs
