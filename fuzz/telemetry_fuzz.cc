// Telemetry readers of outside input: a caller's trace metadata (peer bytes) and the event
// destination text (settings). Neither may crash; no trace means parent 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <any>
#include <string>
#include <typeinfo>

#include "occurlog/bigquery/bigquery.h"
#include "traceship/jaeger/jaeger.h"
#include "vrel/vrelmetadata/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto md = vrelmetadata::Decode({data, size})) {
    auto [trace, parent] = jaeger::RemoteTraceHandler(*md);
    if (trace) {
      std::any sampled = trace->Get("sampled");
      if (sampled.type() != typeid(bool)) std::abort();
    } else if (parent != 0) {
      std::abort();
    }
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)bigquery::CreateDestination(context::Background(), text);
  return 0;
}
