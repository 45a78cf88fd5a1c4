// A registry of named metric scopes: meters, counters, value distributions and function tasks.
//
// Metric objects live as long as their registry and keep their addresses, so callers look one
// up once (a map lookup under a mutex) and keep the reference; updating it afterwards is a few
// relaxed atomic operations. Exporters read everything through Registry::Stats.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errs/errs.h"

namespace metrics {

// Tag pairs; kept sorted by key.
using Tags = std::vector<std::pair<std::string, std::string>>;

// What identifies one series: a measurement (the metric's name) and its tags, which always
// include "scope" with the scope's name.
struct SeriesKey {
  std::string measurement;
  Tags tags;
};

// Called once per value: the series, the field name ("total", "count", ...) and the value.
using StatsFn = std::function<void(const SeriesKey& key, std::string_view field, double value)>;

// A source of values that a scope reports besides its own metrics (build information, process
// statistics): called with the same callback at every walk. Its keys are reported as it gives
// them, without the scope's tag.
using StatSource = std::function<void(const StatsFn& fn)>;

// The name an error is counted under, or "" for none. Handlers (AddErrorNameHandler) are asked
// in order of adding; then the class of the first class error on its chain names it; otherwise
// "unknown".
using ErrorNameHandler = std::function<std::string(const errs::Error& err)>;
void AddErrorNameHandler(ErrorNameHandler handler);
std::string ErrorName(const errs::Error& err);

// Counts events; reports "total".
class Meter {
 public:
  void Mark(int64_t n = 1) { total_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  void Stats(const SeriesKey& key, const StatsFn& fn) const;

 private:
  std::atomic<int64_t> total_{0};
};

// A value that goes up and down; reports "value", "high" and "low".
class Counter {
 public:
  void Inc(int64_t n = 1);
  void Dec(int64_t n = 1) { Inc(-n); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }
  void Stats(const SeriesKey& key, const StatsFn& fn) const;

 private:
  std::atomic<int64_t> value_{0};
  std::atomic<int64_t> high_{0};
  std::atomic<int64_t> low_{0};
};

// A distribution of observed values; reports "count", "sum", "min", "max" and "recent".
// Lock-free: every call of a server observes its duration, and calls on different threads must
// not wait for each other. A walk while values arrive may see a sum and a count one value apart;
// min and max always cover every counted value.
class FloatVal {
 public:
  void Observe(double v);
  void Stats(const SeriesKey& key, const StatsFn& fn) const;
  int64_t Count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> count_{0};  // raised after the others, with release
  std::atomic<double> sum_{0}, recent_{0};
  std::atomic<double> min_{std::numeric_limits<double>::infinity()}, max_{-std::numeric_limits<double>::infinity()};
};

class IntVal {
 public:
  void Observe(int64_t v) { dist_.Observe(static_cast<double>(v)); }
  void Stats(const SeriesKey& key, const StatsFn& fn) const { dist_.Stats(key, fn); }
  int64_t Count() const { return dist_.Count(); }

 private:
  FloatVal dist_;
};

// A measured function: calls in flight ("current", "highwater"), "successes", "errors", the
// failures per error name (the same series with the tag "error_name", field "count") and the
// distribution of durations in seconds (series "<name>_duration").
class Func {
 public:
  // One running call. Done records it once; a task destroyed without Done counts as a success.
  class Task {
   public:
    Task(Task&& other) noexcept : func_(std::exchange(other.func_, nullptr)), start_(other.start_) {}
    Task& operator=(Task&&) = delete;
    ~Task() { Done(); }
    void Done(const errs::Error& err = errs::Error());

   private:
    friend class Func;
    Task(Func* func, std::chrono::steady_clock::time_point start) : func_(func), start_(start) {}
    Func* func_;
    std::chrono::steady_clock::time_point start_;
  };

  Task Start();
  int64_t Successes() const { return successes_.load(std::memory_order_relaxed); }
  int64_t Errors() const { return errors_.load(std::memory_order_relaxed); }
  void Stats(const SeriesKey& key, const StatsFn& fn) const;

 private:
  std::atomic<int64_t> current_{0};
  std::atomic<int64_t> highwater_{0};
  std::atomic<int64_t> successes_{0};
  std::atomic<int64_t> errors_{0};
  FloatVal durations_;
  // A peer that invents error names cannot grow the table past kMaxErrorNames; later names
  // count as "other".
  static constexpr size_t kMaxErrorNames = 64;
  mutable std::mutex errors_mu_;  // guards error_names_
  std::map<std::string, int64_t, std::less<>> error_names_;
};

class Registry;

// A named group of metrics, usually one per package.
class Scope {
 public:
  explicit Scope(std::string name) : name_(std::move(name)) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  const std::string& Name() const { return name_; }

  Meter& GetMeter(std::string_view name, Tags tags = {});
  Counter& GetCounter(std::string_view name, Tags tags = {});
  IntVal& GetIntVal(std::string_view name, Tags tags = {});
  FloatVal& GetFloatVal(std::string_view name, Tags tags = {});
  Func& GetFunc(std::string_view name, Tags tags = {});
  // Adds a source reported with this scope; a source of the same id is replaced, so registering
  // twice reports once.
  void Chain(std::string id, StatSource source);

  void Stats(const StatsFn& fn) const;

 private:
  template <class T>
  using Table = std::map<std::pair<std::string, Tags>, std::unique_ptr<T>>;
  template <class T>
  T& Lookup(Table<T>& table, std::string_view name, Tags tags);

  const std::string name_;
  mutable std::mutex mu_;  // guards the tables, not the metrics in them
  Table<Meter> meters_;
  Table<Counter> counters_;
  Table<IntVal> intvals_;
  Table<FloatVal> floatvals_;
  Table<Func> funcs_;
  std::map<std::string, StatSource, std::less<>> sources_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Scope& ScopeNamed(std::string_view name);
  // Walks every value of every scope, scopes in name order.
  void Stats(const StatsFn& fn) const;
  bool Empty() const;
  // Whether a scope of that name has been made, with or without metrics in it.
  bool HasScope(std::string_view name) const;

 private:
  mutable std::mutex mu_;  // guards scopes_
  std::map<std::string, std::unique_ptr<Scope>, std::less<>> scopes_;
};

// The process-wide registry.
Registry& Default();

// Chains the process statistics into reg's scope "environment" (once per registry): the series
// "process" with "uptime_sec", "threads", "open_fds", "rss_bytes", "virtual_bytes",
// "cpu_user_sec" and "cpu_system_sec", read from /proc at every walk.
void RegisterProcessStats(Registry& reg);

}  // namespace metrics
