// On-demand trace collection: while a collection runs, every trace that carries a tag (a span
// started under a context marked with Tag) is saved to files when its local root span ends, once
// with all of its spans and once with only the tagged ones, as JSON and as an SVG timeline.
//
// The tag is enabled while at least one collection runs (a shared count), so code that tags its
// work can ask IsTagEnabled first and pay nothing otherwise. Collections may run concurrently;
// each saves every tagged trace it sees. Safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/trace/trace.h"

namespace traces {

// The tag of database work, the one the debug server collects.
inline constexpr std::string_view TagDB = "db";

bool IsTagEnabled(std::string_view tag);
// ctx marked with tag: spans started under it carry the tag.
context::Context Tag(const context::Context& ctx, std::string_view tag);
bool SpanHasTag(const trace::Span& span, std::string_view tag);

// The directory of this process's collections: $TMPDIR (or "/tmp"), "quarn-traces", the pid.
std::string Dir();

// Starts collecting the traces of reg that carry TagDB, at most 10000 spans per trace, into
// Dir()/"unfiltered" and Dir()/"filtered". Saving failures go to the process's plain log
// (`log`); the collection goes on. The returned function stops it.
std::function<void()> CollectTraces(std::function<void(std::string_view)> log,
                                    trace::Registry& reg = trace::Default());

}  // namespace traces
