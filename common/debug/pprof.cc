#include "common/debug/pprof.h"

#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "common/debug/debug.h"
#include "platform/errs/stack.h"

namespace debug::internal {

namespace {
std::mutex g_profile_mu;  // one CPU profile at a time
}  // namespace

errs::Result<std::string> CPUProfile(const context::Context& ctx, std::chrono::seconds duration) {
  // Every call into the profiler is made under the lock: its own locking is invisible to us (and
  // to the thread sanitizer), so two requests must not reach it at once.
  std::unique_lock lock(g_profile_mu, std::try_to_lock);
  ProfilerState state{};
  if (lock.owns_lock()) ProfilerGetCurrentState(&state);
  if (!lock.owns_lock() || state.enabled) {
    return errs::Unexpected(kError.New("Could not enable CPU profiling: cpu profiling already in use"));
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarn-cpuprofile-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return errs::Unexpected(kError.Newf("Could not enable CPU profiling: mkstemp: {}", std::strerror(errno)));
  ::close(fd);
  struct Unlink {
    std::string path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink{path};
  if (!ProfilerStart(path.c_str())) return errs::Unexpected(kError.New("Could not enable CPU profiling"));
  (void)ctx.WaitFor(duration);
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return errs::Unexpected(kError.New("reading the CPU profile failed"));
  return body;
}

std::string SymbolTable(std::string_view request) {
  std::string out;
  size_t pos = 0;
  while (pos < request.size()) {
    size_t end = request.find_first_of("+ \t\r\n", pos);
    if (end == std::string_view::npos) end = request.size();
    std::string_view word = request.substr(pos, end - pos);
    pos = end + 1;
    if (!word.starts_with("0x") && !word.starts_with("0X")) continue;
    uint64_t pc = 0;
    auto [p, ec] = std::from_chars(word.data() + 2, word.data() + word.size(), pc, 16);
    if (ec != std::errc() || p != word.data() + word.size() || pc == 0) continue;
    // Symbolize takes return addresses; one past the counter names the function it lies in.
    void* addr = reinterpret_cast<void*>(pc + 1);
    auto frames = errs::Symbolize(std::span<void* const>(&addr, 1));
    if (frames.empty() || frames.back().function.empty()) continue;
    out += fmt::format("{:#x} {}\n", pc, frames.back().function);
  }
  return out;
}

}  // namespace debug::internal
