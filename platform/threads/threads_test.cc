/*
 * Checks that Start runs its function on a joinable thread, and that a refused thread comes back
 * as an error. The refusal is provoked in a forked child, so the tight memory limit never touches
 * the test process, and the child reports its outcome through its exit status.
 */
#include "platform/threads/threads.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

namespace threads {
namespace {

TEST(Start, RunsAndJoins) {
  std::atomic<int> ran{0};
  auto t = Start([&] { ran = 1; });
  ASSERT_TRUE(t) << t.error().Text();
  t->join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(Start, RefusedThreadIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not run under an address-space limit";
#else
  // A child whose address space has no room left for a thread stack.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The first number in statm is the total size in pages. One MiB on top leaves too little for a
    // usual thread stack.
    const rlim_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
    rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
    // Stacks of finished threads may be cached for reuse: hold every thread started until one
    // is refused.
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    std::vector<std::thread> held;
    errs::Result<std::thread> t;
    for (int i = 0; i < 64; ++i) {
      t = Start([&] {
        ++ran;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      if (!t) break;
      held.push_back(std::move(*t));
    }
    // Must come before the joins: the held threads loop until they see it.
    release = true;
    for (auto& h : held) h.join();
    if (t) _exit(3);
    // The counts match only if the refused function never ran.
    _exit(errs::HasClass(t.error(), kError) && ran.load() == static_cast<int>(held.size()) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died instead of getting an error";
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace threads
