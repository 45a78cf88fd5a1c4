// Service groups: named members with run and close functions, run together and closed in
// reverse order of adding.
//
// Run starts each member's run function in a task of the caller's TaskGroup and a watcher
// thread that, once the group's context has ended, warns "service takes long to shutdown" when
// the member has not returned within the shutdown timeout (15 s). The group owns the watcher
// threads and joins them in Close and in its destructor. A Group is used from one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/logger/logger.h"

namespace lifecycle {

// Runs functions in threads over a shared context; the first error cancels the context (with
// that error as its cause) and is what Wait returns.
class TaskGroup {
 public:
  explicit TaskGroup(const context::Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const context::Context& Context() const { return ctx_; }
  // Runs fn on a thread of its own; a thread that cannot be started fails the group with
  // threads::kError.
  void Go(std::function<errs::Error()> fn);
  // Joins every task; the first error, or none.
  errs::Error Wait();

 private:
  void Fail(const errs::Error& err);

  context::Context ctx_;
  context::CancelFunc cancel_;
  std::mutex mu_;  // guards first_err_, threads_
  errs::Error first_err_;
  std::vector<std::thread> threads_;
};

struct Item {
  std::string Name;
  std::function<errs::Error(const context::Context&)> Run;  // may be empty
  std::function<errs::Error()> Close;                        // may be empty
};

class Group {
 public:
  explicit Group(logger::Logger log);
  ~Group();

  void Add(std::vector<Item> items);
  // Starts the members and returns at once; failures reach the caller through the task group.
  void Run(const context::Context& ctx, TaskGroup& group);
  // Closes the members, last added first; the texts of several failures are joined by "; ".
  errs::Error Close();

  // For tests: how long a member may take to stop after the context ended.
  void SetShutdownTimeout(std::chrono::nanoseconds d) { shutdown_timeout_ = d; }

 private:
  void LogStackTrace();
  void JoinWatchers();

  logger::Logger log_;
  std::vector<Item> items_;
  std::once_flag shutdown_stack_;
  std::chrono::nanoseconds shutdown_timeout_ = std::chrono::seconds(15);
  std::vector<std::thread> watchers_;
};

std::unique_ptr<Group> NewGroup(logger::Logger log);

// Condenses a stack dump: one line per task (header word and number), one line per frame (a
// tab, the function, ":" and the line), creator frames dropped; the dump unchanged when it
// does not have that layout.
std::string condenseStack(std::string_view dump);

// A dump of the process's threads in the layout condenseStack reads: per thread a
// "thread    <id> [<state> <name>]:" header, then per frame "<function>(...)" and
// "\t<file>:<line> +0x0"; threads are separated by empty lines. Each thread records its own
// stack in a handler of a real-time signal (SIGRTMIN+7); a thread that does not answer within
// 200 ms is listed without frames.
std::string TakeStackDump();

}  // namespace lifecycle
