#include "private/lifecycle/lifecycle.h"

#include <dirent.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/errs2/errs2.h"
#include "platform/errs/stack.h"
#include "platform/metrics/metrics.h"
#include "platform/threads/threads.h"
#include "platform/trace/trace.h"

namespace lifecycle {

namespace {

metrics::Scope& Mon() { return metrics::Default().ScopeNamed("lifecycle"); }

void NameThread(std::string_view name) {
  std::string n(name.substr(0, 15));  // the kernel keeps 15 bytes
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace

TaskGroup::TaskGroup(const context::Context& parent) { std::tie(ctx_, cancel_) = context::WithCancel(parent); }

// Only the joins matter here: an owner that wants the first error has called Wait itself.
TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(std::function<errs::Error()> fn) {
  errs::Error refused;
  {
    std::lock_guard lock(mu_);
    auto t = threads::Start([this, fn = std::move(fn)] { Fail(fn()); });
    if (t) {
      threads_.push_back(std::move(*t));
      return;
    }
    refused = t.error();
  }
  // A task that cannot start fails the group like a task that returned the error.
  Fail(refused);
}

void TaskGroup::Fail(const errs::Error& err) {
  if (!err) return;
  bool first = false;
  {
    std::lock_guard l(mu_);
    if (!first_err_) {
      first_err_ = err;
      first = true;
    }
  }
  if (first) cancel_.Cancel(err);
}

errs::Error TaskGroup::Wait() {
  while (true) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  cancel_();
  std::lock_guard lock(mu_);
  return first_err_;
}

Group::Group(logger::Logger log) : log_(std::move(log)) {}

Group::~Group() { JoinWatchers(); }

std::unique_ptr<Group> NewGroup(logger::Logger log) { return std::make_unique<Group>(std::move(log)); }

void Group::Add(std::vector<Item> items) {
  for (auto& i : items) items_.push_back(std::move(i));
}

void Group::Run(const context::Context& parent, TaskGroup& group) {
  // A task of its own; the members' contexts descend from it.
  trace::Task task(parent, Mon(), "Run");
  const context::Context& ctx = task.Context();
  std::string names = "[";
  for (size_t i = 0; i < items_.size(); i++) {
    const Item& item = items_[i];
    names += (i ? " " : "") + item.Name;
    if (!item.Run) continue;
    // Ends once the member's run has returned; made from the background, not from ctx.
    auto [stopped, mark_stopped] = context::WithCancel(context::Background());
    auto timeout = shutdown_timeout_;
    auto watcher = threads::Start([this, ctx, stopped = stopped, timeout, name = item.Name] {
      NameThread("slow_shutdown:" + name);
      auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
      auto r1 = stopped.OnDone([done] {
        std::lock_guard l(done->first);
        done->second.notify_all();
      });
      auto r2 = ctx.OnDone([done] {
        std::lock_guard l(done->first);
        done->second.notify_all();
      });
      {
        std::unique_lock l(done->first);
        done->second.wait(l, [&] { return stopped.Done() || ctx.Done(); });
      }
      if (stopped.Done()) return;
      if (stopped.WaitFor(timeout)) return;
      Mon().GetMeter("slow_shutdown").Mark();
      log_.Warn("service takes long to shutdown", {logger::String("name", name)});
      LogStackTrace();
    });
    if (watcher) {
      watchers_.push_back(std::move(*watcher));
    } else {
      // The member still runs; only its slow-shutdown warning is lost.
      log_.Warn("no slow-shutdown watch", {logger::String("name", item.Name), logger::Err(watcher.error())});
    }
    group.Go([this, ctx, run = item.Run, name = item.Name, mark_stopped = mark_stopped]() -> errs::Error {
      NameThread(name);
      errs::Error err = run(ctx);
      if (ctx.Done() && !errs::Is(ctx.Err(), context::DeadlineExceeded())) err = errs2::IgnoreCanceled(err);
      if (err) {
        Mon().GetMeter("unexpected_shutdown").Mark();
        log_.Error("unexpected shutdown of a runner", {logger::String("name", name), logger::Err(err)});
      }
      mark_stopped();
      return err;
    });
  }
  names += "]";
  log_.Debug("started", {logger::String("items", names)});
}

errs::Error Group::Close() {
  std::vector<errs::Error> errs;
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->Close) errs.push_back(it->Close());
  }
  JoinWatchers();
  return errs::Combine(errs);
}

void Group::JoinWatchers() {
  for (auto& w : watchers_) {
    if (w.joinable()) w.join();
  }
  watchers_.clear();
}

void Group::LogStackTrace() {
  std::call_once(shutdown_stack_, [this] {
    log_.Info("slow shutdown", {logger::String("stack", condenseStack(TakeStackDump()))});
  });
}

std::string condenseStack(std::string_view dump) {
  std::string out;
  size_t pos = 0;
  bool skip_next = false;
  bool header = true;  // the first line of a task: at the start and after an empty line
  while (pos <= dump.size()) {
    size_t nl = dump.find('\n', pos);
    if (nl == std::string_view::npos) nl = dump.size();
    std::string_view line = dump.substr(pos, nl - pos);
    bool last = nl == dump.size();
    pos = nl + 1;
    if (last && line.empty()) break;
    if (line.size() > 64 * 1024) return std::string(dump);
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (line.empty()) {
      out += "\n";
      header = true;
    } else if (header) {
      // The ten-character header word and the task number.
      header = false;
      size_t blank = line.size() > 10 ? line.find(' ', 10) : std::string_view::npos;
      out += std::string(line.substr(0, blank)) + "\n";
    } else if (line[0] == '\t') {
      size_t colon = line.rfind(':');
      std::string_view rest = colon == std::string_view::npos ? line.substr(1) : line.substr(colon + 1);
      out += std::string(rest.substr(0, rest.find(' '))) + "\n";
    } else if (line.starts_with("created by")) {
      skip_next = true;
    } else {
      size_t paren = line.rfind('(');
      if (paren == std::string_view::npos) return std::string(dump);
      out += "\t" + std::string(line.substr(0, paren)) + ":";
    }
  }
  return out;
}

namespace {

// Each thread's stack is taken in that thread: a signal runs a handler that records the
// thread's return addresses into the one request slot. One dump runs at a time.
constexpr int kMaxFrames = 100;
struct StackRequest {
  void* pcs[kMaxFrames];
  int count = 0;
  sem_t done;
};
std::mutex g_dump_mu;                       // one dump at a time
std::atomic<StackRequest*> g_request{nullptr};  // taken by the signalled thread's handler

int DumpSignal() { return SIGRTMIN + 7; }

extern "C" void OnDumpSignal(int) {
  int saved = errno;
  if (StackRequest* r = g_request.exchange(nullptr)) {
    r->count = errs::CaptureStack(r->pcs, 1);  // without this handler
    sem_post(&r->done);
  }
  errno = saved;
}

bool InstallDumpHandler() {
  static const bool ok = [] {
    void* warm[4];
    errs::CaptureStack(warm, 0);  // loads the unwinder outside any signal handler
    struct sigaction sa {};
    sa.sa_handler = OnDumpSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(DumpSignal(), &sa, nullptr) == 0;
  }();
  return ok;
}

// The return addresses of thread tid; none when it does not answer in time (its signals
// blocked, or the thread gone).
[[gnu::noinline]] std::vector<void*> StackOf(pid_t tid) {
  static StackRequest req;  // outlives a handler that answers late
  if (tid == static_cast<pid_t>(::syscall(SYS_gettid))) {
    void* pcs[kMaxFrames];
    int n = errs::CaptureStack(pcs, 1);  // without StackOf
    return std::vector<void*>(pcs, pcs + n);
  }
  static const bool sem_ok = sem_init(&req.done, 0, 0) == 0;
  if (!sem_ok || !InstallDumpHandler()) return {};
  while (sem_trywait(&req.done) == 0) {
  }  // a late answer to an earlier request
  req.count = 0;
  g_request.store(&req);
  if (::syscall(SYS_tgkill, ::getpid(), tid, DumpSignal()) != 0) {
    g_request.store(nullptr);
    return {};
  }
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += 200'000'000;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1'000'000'000;
  }
  while (sem_timedwait(&req.done, &deadline) != 0) {
    if (errno == EINTR) continue;
    // Not answered: withdraw the request unless the handler has taken it already.
    if (g_request.exchange(nullptr) != nullptr) return {};
    deadline.tv_sec += 1;
  }
  return std::vector<void*>(req.pcs, req.pcs + req.count);
}

}  // namespace

std::string TakeStackDump() {
  std::lock_guard lock(g_dump_mu);
  std::string out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  std::vector<std::string> tids;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
  }
  closedir(d);
  for (const auto& tid : tids) {
    std::string base = "/proc/self/task/" + tid;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stat(base + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    std::string state = close != std::string::npos && close + 2 < s.size() ? s.substr(close + 2, 1) : "?";
    if (!out.empty()) out += "\n";
    out += fmt::format("thread    {} [{} {}]:\n", tid, state, name);
    std::vector<void*> pcs = StackOf(static_cast<pid_t>(std::stol(tid)));
    std::vector<errs::Frame> frames = errs::Symbolize(pcs);
    for (size_t i = 0; i < frames.size(); i++) {
      const errs::Frame& f = frames[i];
      out += fmt::format("{}(...)\n\t{}:{} +0x0\n", f.function, f.file.empty() ? "?" : f.file, f.line);
    }
  }
  return out;
}

}  // namespace lifecycle
