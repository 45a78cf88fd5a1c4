/*
 * Times a function call as a metric and as a span at once, hands the current span down through
 * contexts, and renders finished spans as JSON or SVG. A Task looks up the span in the context it
 * is given, starts its own span, and offers a new context that carries it; work started from that
 * context nests under it. Finished copies a span into a plain record that no longer depends on the
 * live object, and both renderers take such records and order them by start time.
 */
#include "platform/trace/trace.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/strfmt/strfmt.h"

namespace trace {

namespace {
// Its address is the context key and its value is not read; being local to this file, it cannot
// clash with another package's key.
const char kSpanKey = 0;
}  // namespace

std::shared_ptr<const Span> SpanFromContext(const context::Context& ctx) {
  const auto* v = ctx.ValueAs<std::shared_ptr<const Span>>(&kSpanKey);
  return v ? *v : nullptr;
}

context::Context WithSpan(const context::Context& ctx, std::shared_ptr<const Span> span) {
  // SpanFromContext asks for exactly this pointer type, const included; change both together.
  return context::WithValue(ctx, &kSpanKey, std::move(span));
}

Task::Task(const context::Context& ctx, metrics::Scope& scope, std::string_view name, std::shared_ptr<Trace> trace,
           Registry& reg)
    : func_task_(scope.GetFunc(name).Start()) {
  std::string func = scope.Name() + "." + std::string(name);
  std::optional<int64_t> parent;
  // With a trace given, the context's span is ignored even if it belongs to that trace, so the new
  // span has no parent.
  if (!trace) {
    if (auto p = SpanFromContext(ctx)) {
      trace = p->GetTrace();
      parent = p->ID();
    }
  }
  // The span keeps the caller's ctx, not ctx_, so its Context() still carries the parent span.
  span_ = reg.StartSpan(ctx, std::move(trace), std::move(func), parent);
  ctx_ = WithSpan(ctx, span_);
}

void Task::Done(const errs::Error& err) {
  // The destructor calls Done without an error, so the first result has to stand. done_ is a plain
  // bool: calls must not race.
  if (done_) return;
  done_ = true;
  span_->Finish(err);
  func_task_.Done(err);
}

FinishedSpan Finished(const Span& span, const errs::Error& err, bool panicked, timeutil::Time finish) {
  FinishedSpan f;
  f.trace_id = span.GetTrace()->ID();
  f.id = span.ID();
  // The local parent wins; a span with only a remote parent takes that one, so the record still
  // links to the caller in the other process.
  f.parent = span.Parent() ? span.Parent() : span.RemoteParent();
  f.func = span.Func();
  f.start = span.Start();
  f.finish = finish;
  f.error = err ? err.Text() : "";
  f.panicked = panicked;
  f.annotations = span.Annotations();
  return f;
}

namespace {

// Returns pointers into spans, valid only while the caller's records live. Equal start times keep
// their input order.
std::vector<const FinishedSpan*> ByStart(std::span<const FinishedSpan> spans) {
  std::vector<const FinishedSpan*> out;
  for (const auto& s : spans) out.push_back(&s);
  std::stable_sort(out.begin(), out.end(),
                   [](const FinishedSpan* a, const FinishedSpan* b) { return a->start.UnixNano() < b->start.UnixNano(); });
  return out;
}

}  // namespace

std::string RenderJSON(std::span<const FinishedSpan> spans) {
  nlohmann::json all = nlohmann::json::array();
  for (const FinishedSpan* s : ByStart(spans)) {
    nlohmann::json j;
    j["trace_id"] = s->trace_id;
    j["id"] = s->id;
    if (s->parent) j["parent_id"] = *s->parent;
    j["func"] = s->func;
    j["start"] = s->start.UnixNano();
    j["finish"] = s->finish.UnixNano();
    j["duration_ns"] = s->finish.UnixNano() - s->start.UnixNano();
    if (!s->error.empty()) j["error"] = s->error;
    if (s->panicked) j["panicked"] = true;
    nlohmann::json ann = nlohmann::json::array();
    // Pairs become two-element arrays, so repeated keys and their order survive.
    for (const auto& [k, v] : s->annotations) ann.push_back({k, v});
    if (!ann.empty()) j["annotations"] = ann;
    all.push_back(std::move(j));
  }
  // Texts from spans are not always UTF-8: replace what is not.
  return all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string RenderSVG(std::span<const FinishedSpan> spans) {
  auto ordered = ByStart(spans);
  constexpr int kRow = 20, kWidth = 1200, kIndent = 12, kLeft = 10;
  int64_t t0 = 0, t1 = 0;
  for (const auto* s : ordered) {
    // 0 stands for no start seen yet.
    if (t0 == 0 || s->start.UnixNano() < t0) t0 = s->start.UnixNano();
    t1 = std::max(t1, s->finish.UnixNano());
  }
  // Pixels per nanosecond over the 1180 usable ones: if the spans cover 10 ms, a 5 ms bar is 590
  // wide. Without any extent the scale is 0, which avoids dividing by zero.
  double scale = t1 > t0 ? static_cast<double>(kWidth - 2 * kLeft) / static_cast<double>(t1 - t0) : 0;
  std::map<int64_t, int> depth;
  for (const auto* s : ordered) {
    // Works because of the start order: a parent listed earlier already has its depth. A parent
    // not found, such as a remote one, puts the span at depth 0.
    auto p = s->parent ? depth.find(*s->parent) : depth.end();
    depth[s->id] = p == depth.end() ? 0 : p->second + 1;
  }
  int height = static_cast<int>(ordered.size()) * kRow + kRow;
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" font-family=\"monospace\" "
      "font-size=\"11\">\n",
      kWidth, height);
  int row = 0;
  for (const auto* s : ordered) {
    double x = kLeft + static_cast<double>(s->start.UnixNano() - t0) * scale;
    // At least one pixel, so very short spans stay visible.
    double w = std::max(1.0, static_cast<double>(s->finish.UnixNano() - s->start.UnixNano()) * scale);
    // Half a row of margin above: bars start at 10, 30, 50, and the 16-pixel height leaves a gap
    // of 4.
    int y = row * kRow + kRow / 2;
    const char* fill = s->panicked ? "#d9534f" : s->error.empty() ? "#5b9bd5" : "#f0ad4e";
    double ms = static_cast<double>(s->finish.UnixNano() - s->start.UnixNano()) / 1e6;
    out += fmt::format("<g><title>{}</title><rect x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" fill=\"{}\"/>",
                       strfmt::HTMLEscape(s->func + (s->error.empty() ? "" : ": " + s->error)), x, y, w, kRow - 4, fill);
    // The label is placed by depth, not by time: depth 2 starts at 34.
    out += fmt::format("<text x=\"{}\" y=\"{}\">{} {:.3f}ms</text></g>\n", kLeft + depth[s->id] * kIndent,
                       y + kRow - 8, strfmt::HTMLEscape(s->func), ms);
    row++;
  }
  out += "</svg>\n";
  return out;
}

}  // namespace trace
