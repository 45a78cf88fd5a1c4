/*
 * Tests member groups and stack dumps with real threads. The group tests send log output to an
 * in-memory core and compare whole lines, while members built by Waiter record the order in which
 * they are closed. The condensing test feeds fixed text, and the last test parks a thread at a
 * known line and looks for that line in a live dump. Cancelling a context or setting the park flag
 * is what lets the blocked threads end, so it has to come before the joins.
 */
#include "private/lifecycle/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace lifecycle {
namespace {

class Capture : public logger::Core {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Write(const logger::Entry& e, std::span<const logger::Field>, std::span<const logger::Field> fields) override {
    std::string line = std::string(logger::LevelName(e.level)) + " " + std::string(e.message);
    for (const auto& f : fields) {
      // The stack text differs from run to run; leaving it out lets a test match the dump's entry
      // as plain "info slow shutdown".
      if (f.key != "stack") line += " " + f.key + "=" + logger::FieldText(f.value);
    }
    // Runner and watcher threads log concurrently with the test's own calls to Count.
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  int Count(const std::string& line) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

Item Waiter(std::string name, std::vector<std::string>* closed) {
  return Item{name, [](const context::Context& ctx) {
                ctx.Wait();
                return ctx.Err();  // a cancellation after the end counts as a clean stop
              },
              [closed, name] {
                // Needs no lock, since Group::Close calls the members one after another on its
                // caller's thread. The vector must outlive the item.
                closed->push_back(name);
                return errs::Error();
              }};
}

TEST(Group, RunsAndClosesInReverse) {
  auto cap = std::make_shared<Capture>();
  Group g{logger::Logger(cap)};
  std::vector<std::string> closed;
  g.Add({Waiter("debug", &closed), Waiter("server", &closed), Item{"norun", nullptr, nullptr}});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  TaskGroup tg(ctx);
  g.Run(tg.Context(), tg);
  // Run logs this line before it returns, so no waiting is needed. A member without a run function
  // is still named.
  EXPECT_EQ(cap->Count("debug started items=[debug server norun]"), 1);
  cancel();
  EXPECT_FALSE(tg.Wait());
  EXPECT_FALSE(g.Close());
  EXPECT_EQ(closed, (std::vector<std::string>{"server", "debug"}));
  EXPECT_EQ(cap->Count("error unexpected shutdown of a runner name=debug error=context canceled"), 0);
}

TEST(Group, FailingMemberStopsTheOthers) {
  auto cap = std::make_shared<Capture>();
  Group g{logger::Logger(cap)};
  std::vector<std::string> closed;
  g.Add({Waiter("debug", &closed),
         Item{"server", [](const context::Context&) { return errs::New("listen failed"); }, nullptr}});
  TaskGroup tg(context::Background());
  g.Run(tg.Context(), tg);
  // The server's error cancels the shared context, which is what releases "debug" from its wait;
  // otherwise this join would block.
  auto err = tg.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen failed");
  EXPECT_EQ(cap->Count("error unexpected shutdown of a runner name=server error=listen failed"), 1);
  EXPECT_FALSE(g.Close());
  EXPECT_EQ(closed, std::vector<std::string>{"debug"});
}

TEST(Group, CloseJoinsErrors) {
  Group g{logger::Nop()};
  g.Add({Item{"a", nullptr, [] { return errs::New("first"); }}, Item{"b", nullptr, nullptr},
         Item{"c", nullptr, [] { return errs::New("second"); }}});
  auto err = g.Close();
  ASSERT_TRUE(err);
  // Closing runs from c to a, passes over b, which has no close function, and goes on after c's
  // failure.
  EXPECT_EQ(err.Text(), "second; first");
}

TEST(Group, SlowShutdownWarnsEachOnceAndDumpsOnce) {
  auto cap = std::make_shared<Capture>();
  Group g{logger::Logger(cap)};
  g.SetShutdownTimeout(std::chrono::milliseconds(20));
  // Independent of the group's context, so a and b keep running after cancel() until let_go().
  auto [release, let_go] = context::WithCancel(context::Background());
  auto slow = [release = release](const context::Context&) {
    release.Wait();
    return errs::Error();
  };
  std::vector<std::string> closed;
  g.Add({Item{"a", slow, nullptr}, Item{"b", slow, nullptr}, Waiter("fast", &closed)});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  TaskGroup tg(ctx);
  g.Run(tg.Context(), tg);
  cancel();
  // The watchers time out while a and b still run; each watcher runs on its own, so wait for
  // both warnings (and the one dump) before letting a and b go.
  for (const char* line : {"warn service takes long to shutdown name=a", "warn service takes long to shutdown name=b",
                           "info slow shutdown"}) {
    // Gives up after about 2.5 seconds per line (500 * 5 ms), so a missing warning fails the
    // counts below instead of hanging the test.
    for (int i = 0; i < 500 && cap->Count(line) == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  let_go();
  EXPECT_FALSE(tg.Wait());
  // Close joins the watchers, so no further line can arrive and the counts below are final.
  EXPECT_FALSE(g.Close());
  EXPECT_EQ(cap->Count("warn service takes long to shutdown name=a"), 1);
  EXPECT_EQ(cap->Count("warn service takes long to shutdown name=b"), 1);
  EXPECT_EQ(cap->Count("warn service takes long to shutdown name=fast"), 0);
  EXPECT_EQ(cap->Count("info slow shutdown"), 1);
}

TEST(Condense, Layouts) {
  // The header is cut at the first blank from index 10 on, just after "goroutine 1". The frame
  // keeps the text before its last '(' and takes "12" from between the last colon and the next
  // blank.
  EXPECT_EQ(condenseStack("goroutine 1 [running]:\nmain.F(0x1, 0x2)\n\t/src/main.go:12 +0x1d\n"),
            "goroutine 1\n\tmain.F:12\n");
  // Cutting at the last parenthesis preserves "(*T)". The "created by" line goes together with the
  // location line after it, and the empty line makes the next line a header again.
  EXPECT_EQ(condenseStack("goroutine 7 [select]:\npkg.(*T).Run(0xc0)\n\t/a/b.go:40 +0x5\ncreated by pkg.Start\n"
                          "\t/a/c.go:9 +0x2\n\ngoroutine 8 [chan receive]:\nx.Y()\n\t/x.go:3 +0x1\n"),
            "goroutine 7\n\tpkg.(*T).Run:40\n\ngoroutine 8\n\tx.Y:3\n");
  std::string no_paren = "goroutine 1 [running]:\nmain.F\n\t/src/main.go:12 +0x1d\n";
  EXPECT_EQ(condenseStack(no_paren), no_paren);
  // This frame has its parenthesis, but its 70 KiB line exceeds the 64 KiB limit, which also
  // returns the dump unchanged.
  std::string huge = "goroutine 1 [running]:\n" + std::string(70 * 1024, 'x') + "()\n";
  EXPECT_EQ(condenseStack(huge), huge);
}

std::mutex g_park_mu;
std::condition_variable g_park_cv;
bool g_park_go = false;  // guarded by g_park_mu
std::atomic<int> g_park_line{0};
std::atomic<pid_t> g_park_tid{0};

[[gnu::noinline]] void ParkHere() {
  std::unique_lock l(g_park_mu);
  g_park_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  // Must stay directly above the wait: the stored number is that of the next line, which the dump
  // is expected to show.
  g_park_line = __LINE__ + 1;
  g_park_cv.wait(l, [] { return g_park_go; });
}

char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread name sits in parentheses and may itself hold blanks or ')', so the state letter is
  // found two characters after the last ')'.
  size_t close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() ? s[close + 2] : '?';
}

// The dump has frames for every thread: a thread parked elsewhere shows the function and line
// where it waits, and the dumping thread shows its own caller.
TEST(StackDump, FramesOfEveryThread) {
  std::thread parked(ParkHere);
  // A nonzero id alone only shows that the thread has started; state 'S' shows it asleep, as it is
  // once it blocks in the wait. Gives up after about 5 seconds.
  for (int i = 0; i < 1000 && (g_park_tid == 0 || ThreadState(g_park_tid) != 'S'); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string dump = TakeStackDump();
  {
    // Set under the mutex, so the change cannot fall between the waiter's check of the flag and
    // its going to sleep, which would lose the wakeup.
    std::lock_guard l(g_park_mu);
    g_park_go = true;
  }
  g_park_cv.notify_all();
  // Joined before the first ASSERT, which returns from the test on failure; destroying a joinable
  // std::thread would terminate the process.
  parked.join();

  std::string condensed = condenseStack(dump);
  EXPECT_TRUE(condensed.starts_with("thread    ")) << dump;
  // The newline keeps thread 12 from matching the header of thread 123.
  std::string header = "thread    " + std::to_string(g_park_tid.load()) + "\n";
  size_t at = condensed.find(header);
  ASSERT_NE(at, std::string::npos) << condensed;
  size_t end = condensed.find("\n\n", at);
  std::string task = condensed.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // The section was cut before its final newline, so this match relies on ParkHere having a
  // caller's frame listed below it.
  EXPECT_NE(task.find(fmt::format("\n\tlifecycle::(anonymous namespace)::ParkHere:{}\n", g_park_line.load())),
            std::string::npos)
      << task;
  EXPECT_NE(condensed.find("\tlifecycle::(anonymous namespace)::StackDump_FramesOfEveryThread_Test::TestBody:"),
            std::string::npos)
      << condensed;
}

}  // namespace
}  // namespace lifecycle
