#include "platform/metrics/metrics.h"

#include <algorithm>

namespace metrics {

namespace {

void StoreMax(std::atomic<int64_t>& target, int64_t v) {
  int64_t cur = target.load(std::memory_order_relaxed);
  while (v > cur && !target.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void StoreMin(std::atomic<int64_t>& target, int64_t v) {
  int64_t cur = target.load(std::memory_order_relaxed);
  while (v < cur && !target.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

Tags WithScope(const std::string& scope, const Tags& tags) {
  Tags out = tags;
  out.emplace_back("scope", scope);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void Meter::Stats(const SeriesKey& key, const StatsFn& fn) const { fn(key, "total", double(Total())); }

void Counter::Inc(int64_t n) {
  int64_t v = value_.fetch_add(n, std::memory_order_relaxed) + n;
  StoreMax(high_, v);
  StoreMin(low_, v);
}

void Counter::Stats(const SeriesKey& key, const StatsFn& fn) const {
  fn(key, "high", double(high_.load(std::memory_order_relaxed)));
  fn(key, "low", double(low_.load(std::memory_order_relaxed)));
  fn(key, "value", double(Value()));
}

void FloatVal::Observe(double v) {
  std::lock_guard lock(mu_);
  if (count_ == 0 || v < min_) min_ = v;
  if (count_ == 0 || v > max_) max_ = v;
  count_++;
  sum_ += v;
  recent_ = v;
}

int64_t FloatVal::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void FloatVal::Stats(const SeriesKey& key, const StatsFn& fn) const {
  int64_t count;
  double sum, min, max, recent;
  {
    std::lock_guard lock(mu_);
    count = count_;
    sum = sum_;
    min = min_;
    max = max_;
    recent = recent_;
  }
  fn(key, "count", double(count));
  fn(key, "sum", sum);
  fn(key, "min", min);
  fn(key, "max", max);
  fn(key, "recent", recent);
}

Func::Task Func::Start() {
  int64_t now = current_.fetch_add(1, std::memory_order_relaxed) + 1;
  StoreMax(highwater_, now);
  return Task(this, std::chrono::steady_clock::now());
}

void Func::Task::Done(const errs::Error& err) {
  if (func_ == nullptr) return;
  Func* f = std::exchange(func_, nullptr);
  f->current_.fetch_sub(1, std::memory_order_relaxed);
  (err ? f->errors_ : f->successes_).fetch_add(1, std::memory_order_relaxed);
  f->durations_.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

void Func::Stats(const SeriesKey& key, const StatsFn& fn) const {
  fn(key, "current", double(current_.load(std::memory_order_relaxed)));
  fn(key, "errors", double(Errors()));
  fn(key, "highwater", double(highwater_.load(std::memory_order_relaxed)));
  fn(key, "successes", double(Successes()));
  SeriesKey duration{key.measurement + "_duration", key.tags};
  durations_.Stats(duration, fn);
}

template <class T>
T& Scope::Lookup(Table<T>& table, std::string_view name, Tags tags) {
  std::sort(tags.begin(), tags.end());
  std::lock_guard lock(mu_);
  auto [it, inserted] = table.try_emplace({std::string(name), std::move(tags)});
  if (inserted) it->second = std::make_unique<T>();
  return *it->second;
}

Meter& Scope::GetMeter(std::string_view name, Tags tags) { return Lookup(meters_, name, std::move(tags)); }
Counter& Scope::GetCounter(std::string_view name, Tags tags) { return Lookup(counters_, name, std::move(tags)); }
IntVal& Scope::GetIntVal(std::string_view name, Tags tags) { return Lookup(intvals_, name, std::move(tags)); }
FloatVal& Scope::GetFloatVal(std::string_view name, Tags tags) { return Lookup(floatvals_, name, std::move(tags)); }
Func& Scope::GetFunc(std::string_view name, Tags tags) { return Lookup(funcs_, name, std::move(tags)); }

void Scope::Stats(const StatsFn& fn) const {
  std::lock_guard lock(mu_);
  auto walk = [&](const auto& table) {
    for (const auto& [id, metric] : table) metric->Stats(SeriesKey{id.first, WithScope(name_, id.second)}, fn);
  };
  walk(meters_);
  walk(counters_);
  walk(intvals_);
  walk(floatvals_);
  walk(funcs_);
}

Scope& Registry::ScopeNamed(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = scopes_.find(name);
  if (it == scopes_.end()) {
    it = scopes_.emplace(std::string(name), std::make_unique<Scope>(std::string(name))).first;
  }
  return *it->second;
}

void Registry::Stats(const StatsFn& fn) const {
  std::vector<const Scope*> scopes;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, scope] : scopes_) scopes.push_back(scope.get());
  }
  for (const Scope* s : scopes) s->Stats(fn);
}

bool Registry::HasScope(std::string_view name) const {
  std::lock_guard lock(mu_);
  return scopes_.find(name) != scopes_.end();
}

bool Registry::Empty() const {
  std::lock_guard lock(mu_);
  return scopes_.empty();
}

Registry& Default() {
  static Registry* registry = new Registry();  // never destroyed: used until the last thread ends
  return *registry;
}

}  // namespace metrics
