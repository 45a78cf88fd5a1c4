/*
 * Generates identifiers, stores a trace's values and observers, and runs a span from StartSpan to
 * Finish. StartSpan shows a new trace to the registry's observers before it creates the span, so a
 * span observer they attach also sees that first span finish. Observer lists are taken under a
 * lock but called outside it, so an observer may call back into the trace or registry.
 */
#include "platform/trace/trace.h"

#include <random>

namespace trace {

int64_t NewID() {
  // One generator per thread, so drawing an ID needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(
                                                                 std::chrono::steady_clock::now().time_since_epoch().count())};
  for (;;) {
    // The shift clears the sign bit. Draws of 0 and 1 both become 0 and are repeated.
    auto v = static_cast<int64_t>(rng() >> 1);
    if (v != 0) return v;
  }
}

std::any Trace::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  // The map's transparent comparator finds a string_view without building a string.
  auto it = values_.find(key);
  return it == values_.end() ? std::any() : it->second;
}

void Trace::Set(std::string_view key, std::any value) {
  std::lock_guard lock(mu_);
  values_.insert_or_assign(std::string(key), std::move(value));
}

bool Trace::SetIfAbsent(std::string_view key, std::any value) {
  std::lock_guard lock(mu_);
  return values_.try_emplace(std::string(key), std::move(value)).second;
}

std::map<std::string, std::any, std::less<>> Trace::Values() const {
  std::lock_guard lock(mu_);
  return values_;
}

void Trace::ObserveSpans(SpanObserver obs) {
  std::lock_guard lock(mu_);
  observers_.push_back(std::make_shared<SpanObserver>(std::move(obs)));
  // Set after the observer is in the list, so whoever sees the flag also finds the observer. It is
  // not cleared again.
  has_observers_.store(true, std::memory_order_release);
}

std::vector<std::shared_ptr<SpanObserver>> Trace::Observers() const {
  std::lock_guard lock(mu_);
  return observers_;
}

Span::Span(context::Context ctx, std::shared_ptr<Trace> trace, int64_t id, std::string func,
           std::optional<int64_t> parent, std::optional<int64_t> remote_parent)
    : ctx_(std::move(ctx)),
      trace_(std::move(trace)),
      id_(id),
      func_(std::move(func)),
      start_(timeutil::Time::Now()),
      parent_(parent),
      remote_parent_(remote_parent) {}

// Observers may run from here with a reference to a span about to go; they must copy what they
// want to keep.
Span::~Span() { Finish(); }

std::vector<std::pair<std::string, std::string>> Span::Annotations() const {
  std::lock_guard lock(mu_);
  return annotations_;
}

void Span::Annotate(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  annotations_.emplace_back(std::move(key), std::move(value));
}

void Span::Finish(const errs::Error& err, bool panicked) {
  // The exchange lets one caller through even when several threads finish the span at once.
  if (finished_.exchange(true)) return;
  if (!trace_->HasSpanObservers()) return;
  // Read once, so all observers get the same finish time.
  timeutil::Time now = timeutil::Time::Now();
  for (const auto& obs : trace_->Observers()) (*obs)(*this, err, panicked, now);
}

std::function<void()> Registry::ObserveTraces(TraceObserver obs) {
  mutex::WriterLock lock(mu_);
  uint64_t id = next_++;
  // Changes go into a copy, so a StartSpan that already holds the old list can walk it without the
  // lock. It may therefore still call an observer just after its removal.
  auto next = std::make_shared<Observers>(*observers_);
  next->emplace_back(id, std::make_shared<TraceObserver>(std::move(obs)));
  observers_ = std::move(next);
  any_.store(true, std::memory_order_release);
  // Holds this, so the registry must outlive the remover. A second call finds no such id and
  // changes nothing.
  return [this, id] {
    mutex::WriterLock l(mu_);
    auto next = std::make_shared<Observers>();
    for (const auto& o : *observers_)
      if (o.first != id) next->push_back(o);
    any_.store(!next->empty(), std::memory_order_release);
    observers_ = std::move(next);
  };
}

std::shared_ptr<Trace> Registry::NewTrace() { return std::make_shared<Trace>(NewID()); }

std::unique_ptr<Span> Registry::StartSpan(const context::Context& ctx, std::shared_ptr<Trace> trace, std::string func,
                                          std::optional<int64_t> parent, std::optional<int64_t> remote_parent) {
  if (!trace) trace = NewTrace();
  // The order matters: without observers registered_ stays false, so one added later can still
  // meet the trace at its next span. The exchange picks one of several concurrent spans to
  // announce it.
  if (any_.load(std::memory_order_acquire) && !trace->registered_.exchange(true)) {
    std::shared_ptr<const Observers> obs;
    {
      mutex::ReaderLock lock(mu_);
      obs = observers_;
    }
    for (const auto& o : *obs) (*o.second)(trace);
  }
  // The start time is taken in the constructor, after the observers ran, so their work is not
  // counted. make_unique could not reach the private constructor.
  return std::unique_ptr<Span>(new Span(ctx, std::move(trace), NewID(), std::move(func), parent, remote_parent));
}

Registry& Default() {
  // Not deleted, so spans may still use it while static objects are destroyed at exit.
  static auto* reg = new Registry();
  return *reg;
}

}  // namespace trace
