// Trace propagation read from a call's invoke metadata ("trace-id", "parent-id", "sampled",
// optionally "trace-host"), and the package's exporter, collectors and Thrift encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/trace/trace.h"
#include "traceship/jaeger/collector.h"
#include "traceship/jaeger/exporter.h"
#include "vrel/vrelmetadata/metadata.h"

namespace jaeger {

// The trace the client sent and its parent span, or (null, 0) when any of "trace-id",
// "parent-id" (signed decimal) and "sampled" (Go boolean text) is missing or unparsable.
std::pair<std::shared_ptr<trace::Trace>, int64_t> RemoteTraceHandler(const vrelmetadata::Metadata& md);

}  // namespace jaeger
