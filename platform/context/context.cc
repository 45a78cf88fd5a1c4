#include "platform/context/context.h"

#include <cstdio>

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace context {

// Never destroyed: exit handlers (a process-wide server stopping at exit) still cancel contexts.
const errs::Error& Canceled() {
  static const errs::Error* err = new errs::Error(errs::New("context canceled"));
  return *err;
}

const errs::Error& DeadlineExceeded() {
  static const errs::Error* err = new errs::Error(errs::New("context deadline exceeded"));
  return *err;
}

namespace internal {

// One derivation step of a context, for String. It lives inside the Node or Values it
// describes (the context holds it through an aliasing pointer), so it costs no allocation.
struct Desc {
  enum Kind { kCancel, kDeadline, kValue, kNoCancel } kind = kCancel;
  Clock::time_point deadline{};
  std::shared_ptr<const Desc> parent;
};

struct Values {
  const void* key;
  std::any value;
  std::shared_ptr<const Values> parent;
  Desc desc;
};

struct Node {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  errs::Error err;  // written under mu before done is set, immutable after
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                 // guarded by mu
  bool firing = false;                                  // guarded by mu
  std::thread::id firing_thread;                        // guarded by mu
  Registration parent_link;  // guarded by mu: our callback in the parent
  uint64_t timer_id = 0;     // guarded by mu: our entry in the timer, 0 when none
  Desc desc;                 // written before the node is shared, immutable after

  ~Node();
  void Cancel(const errs::Error& cause);
  uint64_t AddCallback(std::function<void()>& fn);  // 0: already done, fn left as it was
  void RemoveCallback(uint64_t id);
};

// One thread, started on first use, that ends contexts when their deadlines pass. It lives as
// long as the process, since deadlines may be set and cancelled until its very end.
class Timer {
 public:
  static Timer& Get() {
    static Timer* timer = new Timer();
    return *timer;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<Node> node) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(Key{when, id}, std::move(node));
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: Remove may erase the entry while this thread waits.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<Node> node = first->second.lock();
      entries_.erase(first);
      lock.unlock();
      if (node) node->Cancel(DeadlineExceeded());
      node.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Node>> entries_;
  uint64_t next_id_ = 1;
  std::thread thread_;
};

Node::~Node() {
  if (timer_id != 0) Timer::Get().Remove(*deadline, timer_id);
}

void Node::Cancel(const errs::Error& cause) {
  std::map<uint64_t, std::function<void()>> fire;
  Registration link;
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = cause;
    done.store(true, std::memory_order_release);
    fire.swap(callbacks);
    firing = true;
    firing_thread = std::this_thread::get_id();
    link = std::move(parent_link);
    timer = std::exchange(timer_id, 0);
  }
  cv.notify_all();
  for (auto& [id, fn] : fire) fn();
  {
    std::lock_guard lock(mu);
    firing = false;
  }
  cv.notify_all();
  // The parent and the timer no longer need to reach us.
  link.Stop();
  if (timer != 0) Timer::Get().Remove(*deadline, timer);
}

uint64_t Node::AddCallback(std::function<void()>& fn) {
  std::lock_guard lock(mu);
  if (done.load(std::memory_order_relaxed)) return 0;
  uint64_t id = next_id++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

void Node::RemoveCallback(uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return;
  // Already taken by Cancel: wait until it has run, unless we are that very thread.
  cv.wait(lock, [&] { return !firing || firing_thread == std::this_thread::get_id(); });
}

}  // namespace internal

Registration::Registration(Registration&& other) noexcept
    : node_(std::move(other.node_)), id_(std::exchange(other.id_, 0)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Stop();
    node_ = std::move(other.node_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Registration::~Registration() { Stop(); }

void Registration::Stop() {
  if (node_ && id_ != 0) node_->RemoveCallback(id_);
  node_.reset();
  id_ = 0;
}

bool Context::Done() const { return node_ && node_->done.load(std::memory_order_acquire); }

errs::Error Context::Err() const {
  if (!Done()) return errs::Error();
  return node_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

const std::any* Context::Value(const void* key) const {
  for (const internal::Values* v = values_.get(); v != nullptr; v = v->parent.get()) {
    if (v->key == key) return &v->value;
  }
  return nullptr;
}

std::string Context::String() const {
  // Innermost first, so the parent's text comes before each step.
  std::vector<const internal::Desc*> steps;
  for (const internal::Desc* d = desc_.get(); d != nullptr; d = d->parent.get()) steps.push_back(d);
  std::string out = "context.Background";
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    switch ((*it)->kind) {
      case internal::Desc::kCancel:
        out += ".WithCancel";
        break;
      case internal::Desc::kDeadline: {
        char left[32];
        std::snprintf(left, sizeof left, "%.6g", std::chrono::duration<double>((*it)->deadline - Clock::now()).count());
        out += std::string(".WithDeadline([") + left + "s])";
        break;
      }
      case internal::Desc::kValue:
        out += ".WithValue";
        break;
      case internal::Desc::kNoCancel:
        out = "no cancel (" + out + ")";
        break;
    }
  }
  return out;
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!node_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(node_->mu);
  return node_->cv.wait_until(lock, t, [&] { return node_->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  if (!node_) {
    // Nothing can end the background context: block for good, as a receive from a nil
    // channel would.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(node_->mu);
  node_->cv.wait(lock, [&] { return node_->done.load(std::memory_order_relaxed); });
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!node_) return Registration();
  uint64_t id = node_->AddCallback(fn);
  if (id == 0) {
    fn();
    return Registration();
  }
  return Registration(node_, id);
}

void CancelFunc::operator()() const { Cancel(Canceled()); }

void CancelFunc::Cancel(const errs::Error& cause) const {
  if (node_) node_->Cancel(cause);
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto node = std::make_shared<internal::Node>();
  node->desc.kind = deadline == Clock::time_point::max() ? internal::Desc::kCancel : internal::Desc::kDeadline;
  node->desc.deadline = deadline;
  node->desc.parent = parent.desc_;
  std::optional<Clock::time_point> parent_deadline = parent.Deadline();
  bool own_deadline = deadline != Clock::time_point::max() && (!parent_deadline || deadline < *parent_deadline);
  node->deadline = own_deadline ? std::optional(deadline) : parent_deadline;

  if (parent.node_) {
    std::weak_ptr<internal::Node> weak = node;
    Registration link = parent.OnDone([weak, parent_node = parent.node_.get()] {
      if (auto child = weak.lock()) child->Cancel(parent_node->err);
    });
    std::lock_guard lock(node->mu);
    if (!node->done.load(std::memory_order_relaxed)) node->parent_link = std::move(link);
  }
  if (own_deadline) {
    if (deadline <= Clock::now()) {
      node->Cancel(DeadlineExceeded());
    } else {
      uint64_t id = internal::Timer::Get().Add(deadline, node);
      std::unique_lock lock(node->mu);
      if (node->done.load(std::memory_order_relaxed)) {
        lock.unlock();
        internal::Timer::Get().Remove(deadline, id);
      } else {
        node->timer_id = id;
      }
    }
  }
  Context ctx;
  ctx.node_ = node;
  ctx.values_ = parent.values_;
  ctx.desc_ = std::shared_ptr<const internal::Desc>(node, &node->desc);
  return {ctx, CancelFunc(node)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  Context ctx = parent;
  auto values = std::make_shared<const internal::Values>(
      internal::Values{key, std::move(value), parent.values_, internal::Desc{internal::Desc::kValue, {}, parent.desc_}});
  ctx.desc_ = std::shared_ptr<const internal::Desc>(values, &values->desc);
  ctx.values_ = std::move(values);
  return ctx;
}

Context WithoutCancel(const Context& parent) {
  Context ctx;
  ctx.values_ = parent.values_;
  ctx.desc_ = std::make_shared<const internal::Desc>(internal::Desc{internal::Desc::kNoCancel, {}, parent.desc_});
  return ctx;
}

}  // namespace context
