/*
 * Gives each incoming call a span, runs the next handler with that span in the stream's context,
 * then ends the metrics task and the trace span with the handler's error. HandleRPC takes the
 * trace from the extractor or from the newly started span, and TaskFor finds the task by name.
 */
#include "common/rpc/rpctracing/rpctracing.h"

#include <optional>

namespace rpctracing {

namespace {

// Only the address serves as the context key; the value is irrelevant.
const char kSpanKey = 0;

metrics::Scope& Scope() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("rpctracing");
  return scope;
}

}  // namespace

const Span* SpanFromContext(const context::Context& ctx) {
  const std::any* v = ctx.Value(&kSpanKey);
  if (v == nullptr) return nullptr;
  // The pointer form of any_cast returns a pointer into the stored value, so the result must not
  // outlive it.
  return std::any_cast<Span>(v);
}

context::Context WithSpan(const context::Context& ctx, Span span) {
  return context::WithValue(ctx, &kSpanKey, std::move(span));
}

Handler::Handler(vrel::Handler& next, ExtractorFunc cb)
    : handler_(next), cb_(std::move(cb)), slots_(new std::atomic<const Entry*>[kSlots]()) {}

metrics::Func& Handler::TaskFor(std::string_view rpc) {
  const size_t h = std::hash<std::string_view>{}(rpc);
  // Linear probing: an empty slot ends the search because entries are never removed.
  for (size_t i = 0; i < kSlots; ++i) {
    const Entry* e = slots_[(h + i) & (kSlots - 1)].load(std::memory_order_acquire);
    if (e == nullptr) break;
    if (e->name == rpc) return *e->func;
  }
  mutex::Lock lock(mu_);
  size_t free = kSlots;
  for (size_t i = 0; i < kSlots; ++i) {
    size_t at = (h + i) & (kSlots - 1);
    const Entry* e = slots_[at].load(std::memory_order_relaxed);
    if (e == nullptr) {
      free = at;
      break;
    }
    if (e->name == rpc) return *e->func;  // added since the look above
  }
  // Checked before GetFunc(rpc), so a name over the limit is not registered.
  if (entries_.size() >= kMaxNames || free == kSlots) return Scope().GetFunc("other");
  entries_.push_back(std::make_unique<Entry>(Entry{std::string(rpc), &Scope().GetFunc(rpc)}));
  // Release pairs with the acquire load above: a reader that sees the pointer also sees the
  // finished Entry.
  slots_[free].store(entries_.back().get(), std::memory_order_release);
  return *entries_.back()->func;
}

errs::Error Handler::HandleRPC(vrel::Stream& stream, std::string_view rpc) {
  context::Context ctx = stream.Context();
  Span span;
  span.name = std::string(rpc);
  const vrelmetadata::Metadata* md = vrelmetadata::Get(ctx);
  if (md != nullptr && cb_) {
    auto [trace, parent] = cb_(*md);
    span.parent = parent;
    span.remote = true;
    span.trace = std::move(trace);
  }
  std::shared_ptr<trace::Trace> tr = std::const_pointer_cast<trace::Trace>(span.trace);
  std::optional<int64_t> remote_parent;
  if (tr) remote_parent = span.parent;
  // The span the trace exporter sees; sampling happens when the trace's first span starts.
  std::unique_ptr<trace::Span> tspan = trace::Default().StartSpan(ctx, tr, span.name, std::nullopt, remote_parent);
  if (!span.trace) span.trace = tspan->GetTrace();
  // The id must be set before the span is moved into the context below.
  span.id = tspan->ID();
  metrics::Func::Task task = TaskFor(rpc).Start();
  vrel::StreamWithContext wrapped(stream, context::WithValue(ctx, &kSpanKey, std::move(span)));
  errs::Error err = handler_.HandleRPC(wrapped, rpc);
  task.Done(err);
  tspan->Finish(err);
  return err;
}

}  // namespace rpctracing
