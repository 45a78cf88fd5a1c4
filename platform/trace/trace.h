// Traces and spans on top of the metrics facility's function tasks: a Trace is one distributed
// operation with named values, a Span one timed call inside it. Exporters register a trace
// observer with a Registry; it meets every trace when the trace's first span starts and may put
// span observers on the trace, which then see every span of it finish.
//
// Thread-safety: Registry, Trace and Span are safe for concurrent use. A Trace is shared by its
// spans (std::shared_ptr); a Span is owned by the code that started it and must be finished once.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"
#include "platform/mutex/mutex.h"
#include "platform/timeutil/timeutil.h"

namespace trace {

class Span;

// Called when a span of the trace finishes: the span, its error, whether it panicked, the finish.
using SpanObserver = std::function<void(const Span& span, const errs::Error& err, bool panicked, timeutil::Time finish)>;

class Trace {
 public:
  explicit Trace(int64_t id) : id_(id) {}
  int64_t ID() const { return id_; }

  // Named values ("sampled" -> bool, "trace-host" -> std::string, ...). Get returns an empty any
  // when the key is unset.
  std::any Get(std::string_view key) const;
  void Set(std::string_view key, std::any value);
  // Sets key to value unless it is set; true when it stored.
  bool SetIfAbsent(std::string_view key, std::any value);
  // A copy of every value.
  std::map<std::string, std::any, std::less<>> Values() const;
  // Runs fn on the values under the trace's lock: a look and a change as one step, for one
  // locking where several Gets and Sets would take it each. fn must not call into the trace.
  template <class Fn>
  void Update(Fn&& fn) {
    std::lock_guard lock(mu_);
    fn(values_);
  }

  void ObserveSpans(SpanObserver obs);
  bool HasSpanObservers() const { return has_observers_.load(std::memory_order_acquire); }

 private:
  friend class Registry;
  friend class Span;
  std::vector<std::shared_ptr<SpanObserver>> Observers() const;

  const int64_t id_;
  std::atomic<bool> registered_{false};  // trace observers have seen it
  std::atomic<bool> has_observers_{false};
  mutable std::mutex mu_;  // guards values_ and observers_
  std::map<std::string, std::any, std::less<>> values_;
  std::vector<std::shared_ptr<SpanObserver>> observers_;
};

class Span {
 public:
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  int64_t ID() const { return id_; }
  const std::shared_ptr<Trace>& GetTrace() const { return trace_; }
  // The full name of the measured function.
  const std::string& Func() const { return func_; }
  timeutil::Time Start() const { return start_; }
  // The caller's span when this span continues a remote trace.
  std::optional<int64_t> RemoteParent() const { return remote_parent_; }
  // The parent span in this process.
  std::optional<int64_t> Parent() const { return parent_; }
  std::vector<std::pair<std::string, std::string>> Annotations() const;
  // The context the span was started under.
  const context::Context& Context() const { return ctx_; }

  void Annotate(std::string key, std::string value);
  // Ends the span; later calls do nothing. A span destroyed unfinished finishes without error.
  void Finish(const errs::Error& err = {}, bool panicked = false);

 private:
  friend class Registry;
  Span(context::Context ctx, std::shared_ptr<Trace> trace, int64_t id, std::string func,
       std::optional<int64_t> parent, std::optional<int64_t> remote_parent);

  const context::Context ctx_;
  std::shared_ptr<Trace> trace_;
  const int64_t id_;
  const std::string func_;
  const timeutil::Time start_;
  const std::optional<int64_t> parent_, remote_parent_;
  std::atomic<bool> finished_{false};
  mutable std::mutex mu_;  // guards annotations_
  std::vector<std::pair<std::string, std::string>> annotations_;
};

using TraceObserver = std::function<void(const std::shared_ptr<Trace>& trace)>;

class Registry {
 public:
  // Registers obs for every trace whose first span starts from now on; the returned function
  // removes it again.
  std::function<void()> ObserveTraces(TraceObserver obs);

  // Starts a span of func in trace. parent: the local parent span; remote_parent: the caller's
  // span when the trace came from a peer.
  std::unique_ptr<Span> StartSpan(const context::Context& ctx, std::shared_ptr<Trace> trace, std::string func,
                                  std::optional<int64_t> parent = {}, std::optional<int64_t> remote_parent = {});
  // A span of a new trace of this process.
  std::unique_ptr<Span> StartRoot(const context::Context& ctx, std::string func) {
    return StartSpan(ctx, NewTrace(), std::move(func));
  }

  static std::shared_ptr<Trace> NewTrace();

 private:
  using Observers = std::vector<std::pair<uint64_t, std::shared_ptr<TraceObserver>>>;
  // Every call's span reads observers_ (from every loop thread at once) and only
  // ObserveTraces and its remover change it: readers share the lock.
  mutable mutex::SharedMutex mu_;
  std::shared_ptr<const Observers> observers_ GUARDED_BY(mu_) = std::make_shared<Observers>();  // replaced, never changed in place
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> any_{false};
};

// The process-wide registry.
Registry& Default();

// The span a context carries (see Task), or null.
std::shared_ptr<const Span> SpanFromContext(const context::Context& ctx);
// A child context carrying span; spans started from it are its children.
context::Context WithSpan(const context::Context& ctx, std::shared_ptr<const Span> span);

// A finished span as the renderings and collectors keep it.
struct FinishedSpan {
  int64_t trace_id = 0;
  int64_t id = 0;
  std::optional<int64_t> parent;
  std::string func;
  timeutil::Time start, finish;
  std::string error;  // "" without error
  bool panicked = false;
  std::vector<std::pair<std::string, std::string>> annotations;
};
FinishedSpan Finished(const Span& span, const errs::Error& err, bool panicked, timeutil::Time finish);
// The metrics facility's renderings of a trace's spans: a JSON array in start order, and an SVG
// timeline with one bar per span, nested spans indented under their parents.
std::string RenderJSON(std::span<const FinishedSpan> spans);
std::string RenderSVG(std::span<const FinishedSpan> spans);

// A task of the metrics facility: a measured call of the function `name` of a scope (its
// function task) and a span named "<scope>.<name>". The span is a child of the span ctx
// carries, or the root of `trace` when one is given, or of a new trace. Context() carries it.
// Owned by the code that runs the task; Done records the result once (a task destroyed without
// Done succeeds).
class Task {
 public:
  Task(const context::Context& ctx, metrics::Scope& scope, std::string_view name,
       std::shared_ptr<Trace> trace = nullptr, Registry& reg = Default());
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Done(); }

  const context::Context& Context() const { return ctx_; }
  const Span& GetSpan() const { return *span_; }
  void Done(const errs::Error& err = {});

 private:
  std::shared_ptr<Span> span_;
  metrics::Func::Task func_task_;
  context::Context ctx_;
  bool done_ = false;
};

// A random positive 63-bit identifier.
int64_t NewID();

}  // namespace trace
