/*
 * Samples traces and turns their finished spans into Jaeger spans on a collector. RegisterJaeger
 * ties a shared State to the registry; for an observed trace ObserveTrace settles the sampling
 * choice and, when it is yes, adds one span observer. A finished span then goes through Finished,
 * which drops excluded spans, builds the JSpan with ToJaegerSpan and picks the collector with
 * ForHost. hosts_mu guards the per-host cache, while mu covers the adding of observers.
 */
#include "traceship/jaeger/exporter.h"

#include <map>
#include <random>

#include "common/rpc/rpcstatus/rpcstatus.h"
#include "platform/context/context.h"
#include "platform/net/net.h"
#include "platform/net/neterr.h"

namespace jaeger {
namespace {

// Marks a trace whose spans this exporter already observes. Not a text any caller can send.
constexpr std::string_view kObservedKey = "\x01jaeger-observed";

// Reduces an error to its known kinds, so that its own text does not reach the trace. Kinds are
// joined with "; "; an error of no known kind gives an empty result. A status code adds an element
// with empty text, so a code together with cancellation reads "; context canceled".
errs::Error FilteredError(const errs::Error& err, bool panicked) {
  std::vector<errs::Error> parts;
  if (panicked) parts.push_back(errs::New("panicked"));
  if (err) {
    auto code = rpcstatus::Code(err);
    if (static_cast<uint64_t>(code) != 0) parts.push_back(rpcstatus::NamedError("", code, ""));
    if (errs::Is(err, errs::Eof())) parts.push_back(errs::Eof());
    if (errs::Is(err, context::Canceled())) parts.push_back(context::Canceled());
    if (net::IsNetError(err)) {
      std::vector<errs::Error> issues;
      if (net::IsTimeout(err)) issues.push_back(errs::New("encountered a network timeout issue"));
      if (net::IsTemporary(err)) issues.push_back(errs::New("encountered a temporary network issue"));
      if (issues.empty()) issues.push_back(errs::New("encountered an unknown network issue"));
      parts.push_back(errs::Combine(issues));
    }
  }
  if (parts.empty()) return {};
  if (parts.size() == 1) return parts[0];
  std::string text;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) text += "; ";
    text += parts[i].Text();
  }
  return errs::New(text);
}

struct State : std::enable_shared_from_this<State> {
  std::shared_ptr<Collector> collector;
  Options opts;
  std::mutex mu;  // the service mutex: one span observer per trace

  std::mutex hosts_mu;  // guards hosts
  std::map<std::string, std::shared_ptr<Collector>, std::less<>> hosts;

  static double Draw() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The top 53 bits fill a double's precision, so the largest value is 1 - 2^-53. With the
    // strict comparison in ObserveTrace, a Fraction of 1 wins each draw and 0 none.
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;  // uniform in [0, 1)
  }

  std::shared_ptr<Collector> ForHost(const std::string& host) {
    if (!opts.Factory || host.empty()) return collector;
    if (opts.FactoryHostMatch && !re2::RE2::PartialMatch(host, *opts.FactoryHostMatch)) return collector;
    std::vector<std::shared_ptr<Collector>> cleared;
    {
      std::lock_guard lock(hosts_mu);
      if (auto it = hosts.find(host); it != hosts.end()) return it->second;
      // Tested before the insertion: with a maximum of 3, a fourth host is still cached and the
      // fifth new one clears the four.
      if (hosts.size() > opts.MaxHostCollectors) {
        for (auto& [h, c] : hosts) cleared.push_back(std::move(c));
        hosts.clear();
      }
    }
    for (auto& c : cleared) (void)c->Close();
    // Runs without hosts_mu, so a slow factory does not block other hosts. Two tasks may therefore
    // both make a collector; try_emplace keeps the first.
    auto made = opts.Factory(host);
    if (!made) return collector;
    std::shared_ptr<Collector> mine = std::move(*made);
    std::shared_ptr<Collector> stored;
    {
      std::lock_guard lock(hosts_mu);
      auto [it, inserted] = hosts.try_emplace(host, mine);
      if (inserted) return mine;
      stored = it->second;  // another task was faster
    }
    (void)mine->Close();
    return stored;
  }

  void Finished(const trace::Span& span, const errs::Error& err, bool panicked, timeutil::Time finish) {
    if (opts.Excluded && opts.Excluded(span)) return;
    std::any host_v = span.GetTrace()->Get("trace-host");
    const std::string* host = std::any_cast<std::string>(&host_v);
    JSpan js = ToJaegerSpan(span, err, panicked, finish);
    // The shared_ptr from ForHost lives until Collect returns, even if another task clears the
    // cache meanwhile. A missing or non-string "trace-host" gives the empty host and so the
    // default collector.
    ForHost(host ? *host : std::string()).get()->Collect(std::move(js));
  }

  void ObserveTrace(const std::shared_ptr<trace::Trace>& t) {
    using SampledCB = std::function<void(const std::shared_ptr<trace::Trace>&)>;
    bool sampled = false;
    // Every call's fresh trace comes here: both values in one locking of the trace.
    t->Update([&](std::map<std::string, std::any, std::less<>>& values) {
      auto cb = values.find("sampled-cb");
      if (cb == values.end() || cb->second.type() != typeid(SampledCB)) {
        // A weak pointer, so the callback stored in the trace does not keep this State alive.
        std::weak_ptr<State> weak = weak_from_this();
        values.insert_or_assign(std::string("sampled-cb"), SampledCB([weak](const std::shared_ptr<trace::Trace>& tr) {
                                  if (auto s = weak.lock()) s->ObserveTrace(tr);
                                }));
      }
      if (auto sv = values.find("sampled"); sv != values.end()) {
        if (const bool* b = std::any_cast<bool>(&sv->second)) {
          sampled = *b;
          return;
        }
      }
      // Reached when no boolean "sampled" is set; storing the result lets later calls for this
      // trace find the same decision.
      sampled = opts.Fraction > Draw();
      values.insert_or_assign(std::string("sampled"), std::any(sampled));
    });
    if (!sampled) return;
    std::lock_guard lock(mu);
    // The callback can bring the same trace here again; the marker keeps its spans from being
    // exported twice.
    if (!t->SetIfAbsent(kObservedKey, true)) return;
    std::shared_ptr<State> self = shared_from_this();
    t->ObserveSpans([self](const trace::Span& span, const errs::Error& err, bool panicked, timeutil::Time finish) {
      self->Finished(span, err, panicked, finish);
    });
  }
};

}  // namespace

JSpan ToJaegerSpan(const trace::Span& span, const errs::Error& err, bool panicked, timeutil::Time finish) {
  JSpan js;
  js.traceIdLow = span.GetTrace()->ID();
  js.spanId = span.ID();
  js.operationName = span.Func();
  int64_t start_ns = span.Start().UnixNano();
  js.startTime = start_ns / 1000;
  js.duration = (finish.UnixNano() - start_ns) / 1000;
  bool root = true;
  if (auto rp = span.RemoteParent()) {
    js.parentSpanId = *rp;
    root = false;
  } else if (auto p = span.Parent()) {
    js.parentSpanId = *p;
    root = false;
  }
  std::vector<Tag> tags;
  for (auto& [k, v] : span.Annotations()) tags.push_back({k, v});
  // Trace values go on root spans alone; a remote parent makes a span non-root as well.
  if (root) {
    for (auto& [k, v] : span.GetTrace()->Values()) {
      if (k == "parent-id" || k == "sampled" || k == "trace-id" || k == "trace-host" || k == kObservedKey) continue;
      tags.push_back({k, v});
    }
  }
  if (panicked) {
    tags.push_back({"status", std::string("panicked")});
  } else if (err) {
    tags.push_back({"status", std::string(errs::Is(err, context::Canceled()) ? "canceled" : "errored")});
  }
  // An error of no known kind still has the status "errored" but gets neither the "error" tag nor
  // a log.
  errs::Error filtered = FilteredError(err, panicked);
  if (filtered) {
    tags.push_back({"error", true});
    JLog log;
    log.timestamp = finish.UnixNano() / 1000;
    log.fields.push_back(JTag{.key = "error", .vType = TagType::STRING, .vStr = filtered.Text(), .vDouble = {},
                              .vBool = {}, .vLong = {}});
    js.logs.push_back(std::move(log));
  }
  js.tags = NewJaegerTags(tags);
  return js;
}

std::function<void()> RegisterJaeger(trace::Registry& reg, std::shared_ptr<Collector> collector, Options opts) {
  auto state = std::make_shared<State>();
  state->collector = std::move(collector);
  state->opts = std::move(opts);
  return reg.ObserveTraces([state](const std::shared_ptr<trace::Trace>& t) { state->ObserveTrace(t); });
}

}  // namespace jaeger
