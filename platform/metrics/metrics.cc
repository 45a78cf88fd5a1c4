/*
 * Records metric updates with atomics and hands the current values to a callback when asked.
 * Callers get a metric from a scope's table, which creates it under the scope's mutex on first
 * use, and then update it without that mutex. Reading goes the other way: Registry::Stats collects
 * the scopes, a scope walks its tables and chained sources, and a metric calls the callback with
 * its series and fields. Func builds on the other parts: a task records its outcome and duration
 * when it ends, and a failure is counted under the name ErrorName finds.
 */
#include "platform/metrics/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace metrics {

namespace {

// Raises target to v unless it already holds as much. A failed exchange reloads cur, so the test
// is made again: with target 3 and v 5, if another thread stores 7 first, cur becomes 7 and the
// loop ends without lowering it.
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
  // The scope tag has to take its place by key: beside zone=a it comes first, beside placement=3
  // last.
  std::sort(out.begin(), out.end());
  return out;
}

struct NameHandlers {
  std::mutex mu;  // guards handlers
  std::vector<ErrorNameHandler> handlers;
};
NameHandlers& Handlers() {
  static auto* h = new NameHandlers();  // never destroyed: used by late threads
  return *h;
}

const auto g_process_start = std::chrono::steady_clock::now();

void ProcessStats(const StatsFn& fn) {
  SeriesKey key{"process", {}};
  fn(key, "uptime_sec", std::chrono::duration<double>(std::chrono::steady_clock::now() - g_process_start).count());
  // /proc/self/stat: fields after the command name's closing parenthesis, from the state on.
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis is searched for because the command name may hold spaces and parentheses
  // of its own. close + 2 then skips it and the space after it.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    // Splitting from field 3 puts field 14 at f[11]; a field past the end reads as 0.
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // f[0] is field 3 (state): utime 14, stime 15, num_threads 20, vsize 23, rss 24.
    auto at = [&](size_t field) { return field - 3 < f.size() ? std::strtod(f[field - 3].c_str(), nullptr) : 0.0; };
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    fn(key, "threads", at(20));
    fn(key, "rss_bytes", at(24) * static_cast<double>(sysconf(_SC_PAGESIZE)));
    fn(key, "virtual_bytes", at(23));
    fn(key, "cpu_user_sec", at(14) / ticks);
    fn(key, "cpu_system_sec", at(15) / ticks);
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    fn(key, "open_fds", n - 1);  // less the one opendir holds
  }
}

}  // namespace

void AddErrorNameHandler(ErrorNameHandler handler) {
  std::lock_guard lock(Handlers().mu);
  Handlers().handlers.push_back(std::move(handler));
}

std::string ErrorName(const errs::Error& err) {
  if (!err) return "";
  // Copied so that the handlers run without the lock; one that adds a handler would otherwise
  // deadlock.
  std::vector<ErrorNameHandler> handlers;
  {
    std::lock_guard lock(Handlers().mu);
    handlers = Handlers().handlers;
  }
  for (const auto& h : handlers) {
    if (std::string name = h(err); !name.empty()) return name;
  }
  errs::Error cur = err;
  // A cause is followed before joined errors, of which the first is taken. The limit of 100 steps
  // ends the walk on a circular chain.
  for (int i = 0; i < 100 && cur; i++) {
    if (const errs::Class* c = cur.GetClass(); c != nullptr && !c->Name().empty()) return std::string(c->Name());
    cur = cur.Cause() ? cur.Cause() : (cur.Joined().empty() ? errs::Error() : cur.Joined().front());
  }
  return "unknown";
}

void Meter::Stats(const SeriesKey& key, const StatsFn& fn) const { fn(key, "total", double(Total())); }

void Counter::Inc(int64_t n) {
  // fetch_add returns the value before the addition, so adding n gives the value this call
  // produced. high_ and low_ start at 0, so a counter that has only gone down reports a high of 0.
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
  double cur = min_.load(std::memory_order_relaxed);
  while (v < cur && !min_.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
  cur = max_.load(std::memory_order_relaxed);
  while (v > cur && !max_.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
  sum_.fetch_add(v, std::memory_order_relaxed);
  recent_.store(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_release);
}

void FloatVal::Stats(const SeriesKey& key, const StatsFn& fn) const {
  // Read first, with acquire, so that the later loads see at least the extremes of the counted
  // values. While nothing is counted, zeros are reported instead of the infinities.
  int64_t count = Count();
  fn(key, "count", double(count));
  fn(key, "sum", count == 0 ? 0.0 : sum_.load(std::memory_order_relaxed));
  fn(key, "min", count == 0 ? 0.0 : min_.load(std::memory_order_relaxed));
  fn(key, "max", count == 0 ? 0.0 : max_.load(std::memory_order_relaxed));
  fn(key, "recent", count == 0 ? 0.0 : recent_.load(std::memory_order_relaxed));
}

Func::Task Func::Start() {
  int64_t now = current_.fetch_add(1, std::memory_order_relaxed) + 1;
  StoreMax(highwater_, now);
  return Task(this, std::chrono::steady_clock::now());
}

void Func::Task::Done(const errs::Error& err) {
  if (func_ == nullptr) return;
  // Emptying func_ first makes a second Done, the destructor and a moved-from task do nothing, so
  // a call leaves current_ once.
  Func* f = std::exchange(func_, nullptr);
  f->current_.fetch_sub(1, std::memory_order_relaxed);
  (err ? f->errors_ : f->successes_).fetch_add(1, std::memory_order_relaxed);
  if (err) {
    std::string name = ErrorName(err);
    std::lock_guard lock(f->errors_mu_);
    // A known name keeps its own count when the table is full. With 64 names held, a new one goes
    // to "other", which may become the 65th entry.
    if (!f->error_names_.contains(name) && f->error_names_.size() >= kMaxErrorNames) name = "other";
    f->error_names_[name]++;
  }
  f->durations_.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

void Func::Stats(const SeriesKey& key, const StatsFn& fn) const {
  fn(key, "current", double(current_.load(std::memory_order_relaxed)));
  fn(key, "errors", double(Errors()));
  fn(key, "highwater", double(highwater_.load(std::memory_order_relaxed)));
  fn(key, "successes", double(Successes()));
  std::vector<std::pair<std::string, int64_t>> names;
  {
    std::lock_guard lock(errors_mu_);
    names.assign(error_names_.begin(), error_names_.end());
  }
  for (const auto& [name, count] : names) {
    SeriesKey named{key.measurement, key.tags};
    named.tags.emplace_back("error_name", name);
    std::sort(named.tags.begin(), named.tags.end());
    fn(named, "count", double(count));
  }
  SeriesKey duration{key.measurement + "_duration", key.tags};
  durations_.Stats(duration, fn);
}

// Sorting makes the same tags in another order find the same metric. try_emplace leaves a null
// pointer for a new key, filled before the lock is released; the unique_ptr keeps the metric's
// address fixed as the map grows.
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

void Scope::Chain(std::string id, StatSource source) {
  std::lock_guard lock(mu_);
  sources_.insert_or_assign(std::move(id), std::move(source));
}

// mu_ stays held while fn and the sources run, so neither may look up a metric in this scope or
// chain a source to it: the mutex is not recursive.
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
  for (const auto& [id, source] : sources_) source(fn);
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
  // Scopes are never removed, so the pointers stay valid after the lock is released, and fn may
  // call ScopeNamed. A scope made after this copy is left out of the walk.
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

void RegisterProcessStats(Registry& reg) { reg.ScopeNamed("environment").Chain("process", ProcessStats); }

}  // namespace metrics
