#include "common/rpc/rpctracing/rpctracing.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "common/rpc/wrappers.h"
#include "testutil/vreltest/vreltest.h"
#include "platform/errs/errs.h"

namespace rpctracing {
namespace {

using CtxStream = vreltest::ContextStream;

// Records what the next handler sees: the span of its context and the metadata an outgoing
// call from inside it would carry.
class Recorder : public vrel::Handler {
 public:
  errs::Error HandleRPC(vrel::Stream& stream, std::string_view rpc) override {
    rpc_seen = std::string(rpc);
    const Span* s = SpanFromContext(stream.Context());
    if (s != nullptr) span = *s;
    if (const auto* md = vrelmetadata::Get(rpc::TracingMetadata(stream.Context()))) outgoing = *md;
    return result;
  }
  errs::Error result;
  std::string rpc_seen;
  std::optional<Span> span;
  vrelmetadata::Metadata outgoing;
};

// The spans that finish while it lives, with their errors.
struct SpanLog {
  struct Entry {
    int64_t id, trace_id;
    std::string func;
    std::optional<int64_t> remote_parent;
    bool failed;
  };
  std::shared_ptr<std::vector<Entry>> entries = std::make_shared<std::vector<Entry>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::function<void()> remove;
  SpanLog() {
    remove = trace::Default().ObserveTraces([entries = entries, mu = mu](const std::shared_ptr<trace::Trace>& tr) {
      tr->ObserveSpans([entries, mu](const trace::Span& s, const errs::Error& err, bool, timeutil::Time) {
        std::lock_guard lock(*mu);
        entries->push_back({s.ID(), s.GetTrace()->ID(), s.Func(), s.RemoteParent(), static_cast<bool>(err)});
      });
    });
  }
  ~SpanLog() { remove(); }
  std::vector<Entry> Get() {
    std::lock_guard lock(*mu);
    return *entries;
  }
};

ExtractorFunc Remote(int64_t trace_id, int64_t parent, bool sampled) {
  return [=](const vrelmetadata::Metadata&) -> std::pair<std::shared_ptr<Trace>, int64_t> {
    auto tr = std::make_shared<Trace>(trace_id);
    tr->Set("sampled", sampled);
    return {tr, parent};
  };
}

TEST(Handler, ContinuesTheCallersTraceAndNamesItsOwnSpanAsParent) {
  SpanLog log;
  Recorder next;
  Handler h(next, Remote(42, 7, true));
  const std::string rpc = "/rpctracing.Test/Continue";
  metrics::Func& task = metrics::Default().ScopeNamed("rpctracing").GetFunc(rpc);
  // The registry is the process's: what earlier runs of the test counted stays in it.
  const int64_t successes0 = task.Successes(), errors0 = task.Errors();
  CtxStream stream(vrelmetadata::Add(context::Background(), "trace-id", "42"));
  EXPECT_FALSE(h.HandleRPC(stream, rpc));

  EXPECT_EQ(next.rpc_seen, rpc);
  ASSERT_TRUE(next.span.has_value());
  EXPECT_TRUE(next.span->remote);
  EXPECT_EQ(next.span->parent, 7);
  ASSERT_NE(next.span->trace, nullptr);
  EXPECT_EQ(next.span->trace->ID(), 42);
  EXPECT_NE(next.span->id, 0);
  EXPECT_NE(next.span->id, 7);
  EXPECT_EQ(next.span->name, rpc);
  // A call made while serving continues the trace under this call's span, not the caller's.
  EXPECT_EQ(next.outgoing, (vrelmetadata::Metadata{{"parent-id", std::to_string(next.span->id)},
                                                    {"sampled", "true"},
                                                    {"trace-id", "42"}}));

  auto spans = log.Get();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].id, next.span->id);
  EXPECT_EQ(spans[0].trace_id, 42);
  EXPECT_EQ(spans[0].func, rpc);
  EXPECT_EQ(spans[0].remote_parent, std::optional<int64_t>(7));
  EXPECT_FALSE(spans[0].failed);
  EXPECT_EQ(task.Successes() - successes0, 1);
  EXPECT_EQ(task.Errors() - errors0, 0);
}

TEST(Handler, WithoutMetadataStartsAFreshTraceAndKeepsTheExtractorOut) {
  SpanLog log;
  Recorder next;
  bool called = false;
  Handler h(next, [&](const vrelmetadata::Metadata&) -> std::pair<std::shared_ptr<Trace>, int64_t> {
    called = true;
    return {nullptr, 0};
  });
  CtxStream stream(context::Background());
  EXPECT_FALSE(h.HandleRPC(stream, "/rpctracing.Test/Fresh"));
  EXPECT_FALSE(called);
  ASSERT_TRUE(next.span.has_value());
  EXPECT_FALSE(next.span->remote);
  EXPECT_EQ(next.span->parent, 0);
  ASSERT_NE(next.span->trace, nullptr);
  EXPECT_NE(next.span->id, 0);
  auto spans = log.Get();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].func, "/rpctracing.Test/Fresh");
  EXPECT_EQ(spans[0].remote_parent, std::nullopt);
  EXPECT_EQ(spans[0].trace_id, next.span->trace->ID());
  // Nothing marks a fresh trace sampled, so nothing is forwarded.
  EXPECT_TRUE(next.outgoing.empty());
}

TEST(Handler, TheNextHandlersErrorEndsTaskAndSpan) {
  SpanLog log;
  Recorder next;
  next.result = errs::New("boom");
  Handler h(next, Remote(5, 6, false));
  const std::string rpc = "/rpctracing.Test/Fails";
  metrics::Func& task = metrics::Default().ScopeNamed("rpctracing").GetFunc(rpc);
  const int64_t successes0 = task.Successes(), errors0 = task.Errors();
  CtxStream stream(vrelmetadata::Add(context::Background(), "trace-id", "5"));
  errs::Error err = h.HandleRPC(stream, rpc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), next.result.Text());
  EXPECT_EQ(task.Errors() - errors0, 1);
  EXPECT_EQ(task.Successes() - successes0, 0);
  auto spans = log.Get();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_TRUE(spans[0].failed);
  // An unsampled remote trace is not forwarded: only the incoming metadata is there.
  EXPECT_EQ(next.outgoing, (vrelmetadata::Metadata{{"trace-id", "5"}}));
}

// A handler that counts calls and nothing else (the Recorder is not safe across threads).
class Nop : public vrel::Handler {
 public:
  errs::Error HandleRPC(vrel::Stream&, std::string_view) override { return {}; }
};

TEST(Handler, NamesPastTheLimitShareOneTaskAlsoWhenLoopsCallAtOnce) {
  Nop next;
  Handler h(next, nullptr);
  metrics::Scope& scope = metrics::Default().ScopeNamed("rpctracing");
  constexpr int kNames = 1100;  // the handler keeps 1024 names of its own
  auto name = [](int i) { return "/rpctracing.Limit/M" + std::to_string(i); };
  std::vector<int64_t> successes0;
  for (int i = 0; i < kNames; ++i) successes0.push_back(scope.GetFunc(name(i)).Successes());
  CtxStream stream(context::Background());
  // First seen in order, so which names are past the limit is known.
  for (int i = 0; i < kNames; ++i) ASSERT_FALSE(h.HandleRPC(stream, name(i)));
  int64_t other0 = scope.GetFunc("other").Successes();
  constexpr int kThreads = 8, kRounds = 3;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      CtxStream s(context::Background());
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kNames; ++i) EXPECT_FALSE(h.HandleRPC(s, name((i + t * 97) % kNames)));
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int i : {0, 1, 511, 1023}) {
    EXPECT_EQ(scope.GetFunc(name(i)).Successes() - successes0[i], 1 + kThreads * kRounds) << i;
  }
  EXPECT_EQ(scope.GetFunc("other").Successes() - other0, int64_t{kNames - 1024} * kThreads * kRounds);
  // Names past the limit never got a task of their own.
  EXPECT_EQ(scope.GetFunc(name(1024)).Successes() - successes0[1024], 0);
}

}  // namespace
}  // namespace rpctracing
