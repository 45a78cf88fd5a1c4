// The span exporter: samples traces of the tracing facility and turns every finished span of a
// sampled trace into a Jaeger span on a collector. A trace may name its own agent ("trace-host");
// such spans go to a collector the factory makes for that host, when the host is allowed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "platform/errs/errs.h"
#include "platform/trace/trace.h"
#include "traceship/jaeger/collector.h"

namespace jaeger {

using CollectorFactory = std::function<errs::Result<std::shared_ptr<Collector>>(const std::string& host)>;

struct Options {
  double Fraction = 0;
  CollectorFactory Factory;
  // When set, a host must match (anywhere) to get a collector of its own.
  std::shared_ptr<const re2::RE2> FactoryHostMatch;
  std::function<bool(const trace::Span&)> Excluded;
  // Host collectors kept before the cache is cleared and every cached one closed.
  size_t MaxHostCollectors = 10000;
};

// Observes traces of reg from now on; the returned function stops observing new traces.
// `collector` is the default collector; it must outlive every span of an observed trace.
std::function<void()> RegisterJaeger(trace::Registry& reg, std::shared_ptr<Collector> collector, Options opts);

// The Jaeger span of a finished span (without choosing a collector); for tests.
JSpan ToJaegerSpan(const trace::Span& span, const errs::Error& err, bool panicked, timeutil::Time finish);

}  // namespace jaeger
