// Request tracing on the server: every call is measured as a function task named by its rpc name
// and joined to the client's trace when the client sent one in its invoke metadata.
//
// The span of the running call is put into the stream's context (SpanFromContext). Handler keeps
// no state between calls apart from the metrics it records, and may run on many threads at once.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/metrics/metrics.h"
#include "platform/mutex/mutex.h"
#include "platform/trace/trace.h"
#include "vrel/vrel.h"
#include "vrel/vrelmetadata/metadata.h"

namespace rpctracing {

// A trace: its identifier and named values ("sampled" -> bool, "trace-host" -> std::string, ...).
using Trace = trace::Trace;

// One call's place in a trace.
struct Span {
  std::shared_ptr<const Trace> trace;  // the remote trace, or a fresh one
  int64_t id = 0;                      // this call's own span; a call made from it names it as parent
  int64_t parent = 0;                  // the remote parent span, 0 in a fresh trace
  bool remote = false;                 // continues a trace the client sent
  std::string name;                    // the rpc name
};

// The span of the call whose context this is, or null.
const Span* SpanFromContext(const context::Context& ctx);
// A child context whose current span is `span` (what the handler does for each call; a client
// task that runs inside a traced call uses it too).
context::Context WithSpan(const context::Context& ctx, Span span);

// Reads a trace from a call's metadata: the trace (null for none) and the parent span number.
using ExtractorFunc = std::function<std::pair<std::shared_ptr<Trace>, int64_t>(const vrelmetadata::Metadata&)>;

// Wraps the next handler; `next` must outlive it.
class Handler : public vrel::Handler {
 public:
  Handler(vrel::Handler& next, ExtractorFunc cb);
  errs::Error HandleRPC(vrel::Stream& stream, std::string_view rpc) override;

 private:
  // The task of an rpc name; names past kMaxNames share one task, so a peer that invents names
  // cannot grow the registry.
  metrics::Func& TaskFor(std::string_view rpc);

  static constexpr size_t kMaxNames = 1024;
  static constexpr size_t kSlots = 2 * kMaxNames;  // a power of two, at most half full

  struct Entry {
    std::string name;
    metrics::Func* func;
  };

  vrel::Handler& handler_;
  ExtractorFunc cb_;
  // Every call of every loop looks its name up, so a lookup takes no lock: names are only ever
  // added, each published once into an open-addressed slot (by its hash) that never changes
  // again; an entry lives as long as the handler.
  std::unique_ptr<std::atomic<const Entry*>[]> slots_;
  mutex::Mutex mu_;  // serialises adding
  std::vector<std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);  // what the slots point to
};

}  // namespace rpctracing
