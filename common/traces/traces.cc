/*
 * Gathers the finished spans of each observed trace in memory and, once the root span ends, writes
 * them as JSON and SVG if a gathered span carried the database tag. Tags travel down in context
 * values, while a locked, process-wide count tells whether anyone wants a tag. CollectTraces
 * raises that count, installs the observers and returns the function that undoes both.
 */
#include "common/traces/traces.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace traces {

namespace {

// Bounds the memory of one trace. Spans ending after the limit are dropped and the file name gets
// "-cut".
constexpr size_t kMaxSpans = 10000;

struct Tags {
  std::mutex mu;  // guards enabled
  // A count rather than a flag, so one collector stopping leaves the tag enabled for another. The
  // transparent comparator allows lookup by string_view without building a string.
  std::map<std::string, int, std::less<>> enabled;
};
Tags& TagState() {
  static auto* t = new Tags();  // never destroyed: asked by late threads
  return *t;
}

// The address of this constant is the context key; its value is not used.
const char kTagKey = 0;
using TagSet = std::shared_ptr<const std::vector<std::string>>;

void EnableTag(std::string_view tag, int delta) {
  std::lock_guard lock(TagState().mu);
  auto& n = TagState().enabled[std::string(tag)];
  n += delta;
}

// The spans of one trace as they end, until its local root ends.
struct Pending {
  std::mutex mu;  // guards the fields below
  std::vector<trace::FinishedSpan> all;
  std::vector<trace::FinishedSpan> tagged;
  bool cut = false;
  bool saved = false;
};

// Turns "ns::Run(x)" into "ns__Run_x_". The cast matters because isalnum is undefined for negative
// char values.
std::string FileSafe(std::string_view s) {
  std::string out;
  for (char c : s) out += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
  return out.empty() ? "trace" : out.substr(0, 100);
}

// The trace's own path prefix: root function, a hash of the span functions, duration and time.
std::string Prefix(const std::vector<trace::FinishedSpan>& spans, const trace::FinishedSpan& root, bool cut) {
  // Functions are hashed in the order their spans ended, so the same calls finishing in another
  // order give another hash.
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the functions
  for (const auto& s : spans) {
    for (char c : s.func) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  int64_t ms = (root.finish.UnixNano() - root.start.UnixNano()) / 1000000;
  return fmt::format("{}-{:016x}-{}ms-{}{}", FileSafe(root.func), h, ms, timeutil::Time::Now().UnixNano(),
                     cut ? "-cut" : "");
}

errs::Error Save(const std::string& dir, const std::string& prefix, const std::vector<trace::FinishedSpan>& spans) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errs::Newf("mkdir {}: {}", dir, ec.message());
  for (auto [ext, body] : {std::pair{".json", trace::RenderJSON(spans)}, {".svg", trace::RenderSVG(spans)}}) {
    std::string path = dir + "/" + prefix + ext;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << body;
    // Closing flushes the buffer, so a late write error shows in the stream state tested next.
    out.close();
    if (!out) return errs::Newf("write {}: failed", path);
  }
  return {};
}

}  // namespace

bool IsTagEnabled(std::string_view tag) {
  std::lock_guard lock(TagState().mu);
  auto it = TagState().enabled.find(tag);
  return it != TagState().enabled.end() && it->second > 0;
}

context::Context Tag(const context::Context& ctx, std::string_view tag) {
  auto tags = std::make_shared<std::vector<std::string>>();
  // Copies the inherited list before adding to it, since the parent context and its other children
  // share the original.
  if (const TagSet* have = ctx.ValueAs<TagSet>(&kTagKey)) *tags = **have;
  tags->emplace_back(tag);
  return context::WithValue(ctx, &kTagKey, TagSet(std::move(tags)));
}

bool SpanHasTag(const trace::Span& span, std::string_view tag) {
  const TagSet* tags = span.Context().ValueAs<TagSet>(&kTagKey);
  if (tags == nullptr || !*tags) return false;
  for (const auto& t : **tags) {
    if (t == tag) return true;
  }
  return false;
}

std::string Dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  // The process id keeps traces of concurrent processes apart.
  return (std::filesystem::path(base) / "quarn-traces" / std::to_string(::getpid())).string();
}

std::function<void()> CollectTraces(std::function<void(std::string_view)> log, trace::Registry& reg) {
  EnableTag(TagDB, 1);
  std::string dir = Dir();
  // Traces already being observed keep their span callbacks after the observer is removed; this
  // shared flag silences them.
  auto active = std::make_shared<std::atomic<bool>>(true);
  std::function<void()> remove = reg.ObserveTraces([dir, log, active](const std::shared_ptr<trace::Trace>& t) {
    auto pending = std::make_shared<Pending>();
    t->ObserveSpans([dir, log, active, pending](const trace::Span& span, const errs::Error& err, bool panicked,
                                                timeutil::Time finish) {
      if (!active->load()) return;
      trace::FinishedSpan f = trace::Finished(span, err, panicked, finish);
      bool tagged = SpanHasTag(span, TagDB);
      bool root = !span.Parent();
      std::optional<trace::FinishedSpan> root_span;
      // Copied now because the span is moved into the list below, or dropped at the limit, while
      // the file name still needs its function and times.
      if (root) root_span = f;
      std::vector<trace::FinishedSpan> all, only_tagged;
      bool cut;
      {
        std::lock_guard lock(pending->mu);
        if (pending->saved) return;
        if (pending->all.size() < kMaxSpans) {
          // The tagged copy must be made before the move on the next line empties the span.
          if (tagged) pending->tagged.push_back(f);
          pending->all.push_back(std::move(f));
        } else {
          pending->cut = true;
        }
        if (!root) return;
        // Set before the lists are moved out, so spans that outlive the root are ignored.
        pending->saved = true;
        if (pending->tagged.empty()) return;  // the trace never carried the tag
        all = std::move(pending->all);
        only_tagged = std::move(pending->tagged);
        cut = pending->cut;
      }
      // Rendering and writing happen outside the lock, so spans ending late on other threads do
      // not wait for the disk. Both variants share one prefix, and a failure of one does not stop
      // the other.
      std::string prefix = Prefix(all, *root_span, cut);
      for (auto [sub, spans] : {std::pair{"unfiltered", &all}, {"filtered", &only_tagged}}) {
        if (auto e = Save(dir + "/" + sub, prefix, *spans)) {
          if (log) log(fmt::format("failed to save trace: {}", e.Text()));
        }
      }
    });
  });
  // Call the returned function once, as each call lowers the tag's count. A callback already past
  // its check of the flag may still finish saving.
  return [remove, active] {
    active->store(false);
    remove();
    EnableTag(TagDB, -1);
  };
}

}  // namespace traces
