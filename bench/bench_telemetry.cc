// Telemetry costs: packing a registry's worth of series into metrics packets, and what tracing
// adds to one RPC call when nothing is sampled.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/rpc/rpctracing/rpctracing.h"
#include "common/telemetry/telemetry.h"
#include "platform/udp/udp.h"
#include "traceship/jaeger/jaeger.h"
#include "vrel/vrelmetadata/metadata.h"

namespace {

constexpr int kSeries = 100000;

// Ten fields share each method name: i = 12345 gives name Method1234 and field f5, so no two keys
// are equal.
std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  keys.reserve(kSeries);
  for (int i = 0; i < kSeries; i++) {
    keys.push_back(telemetry::KeyText({"function_duration", {{"name", "Method" + std::to_string(i / 10)},
                                                              {"scope", "satellite/workq/server"}}},
                                      "f" + std::to_string(i % 10)));
  }
  // Sorting puts keys with long common prefixes side by side, which is what the prefix compression
  // gains from.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Packing alone: header, prefix-compressed entries, packet cuts at 1000 bytes and CRC-32C.
void BM_PackSeries(benchmark::State& state) {
  auto keys = Keys();
  std::string buf;
  buf.reserve(2048);
  size_t packets = 0, bytes = 0;
  for (auto _ : state) {
    telemetry::PacketWriter w(1);
    buf.clear();
    (void)w.WriteHeader(buf, "workq-release", "00:11:22:33:44:55", {});
    size_t header = buf.size();
    for (const auto& k : keys) {
      size_t before = buf.size();
      (void)w.WriteEntry(buf, k, 1.5);
      // The 4 bytes are the checksum, which is counted but not appended to buf: 996 bytes of
      // content still fit, 997 do not. An entry that directly follows the header stays even if it
      // is too long, otherwise a packet without entries would be cut.
      if (buf.size() + 4 > 1000 && before > header) {
        buf.resize(before);
        benchmark::DoNotOptimize(telemetry::CRC32C(0, {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()}));
        packets++;
        bytes += buf.size() + 4;
        // The header bytes are kept for the next packet. The writer must forget the last key,
        // since the entry written again below opens a packet and has no earlier key there to share
        // a prefix with.
        buf.resize(header);
        w.ForgetPrevious();
        (void)w.WriteEntry(buf, k, 1.5);
      }
    }
  }
  state.counters["packets/op"] = benchmark::Counter(static_cast<double>(packets) / state.iterations());
  state.counters["bytes/op"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
  state.SetItemsProcessed(state.iterations() * kSeries);
}
BENCHMARK(BM_PackSeries)->Unit(benchmark::kMillisecond);

// One whole publication of 100,000 series from a registry to a loopback socket.
void BM_PublishRegistry(benchmark::State& state) {
  metrics::Registry reg;
  // Spreads the meters over 100 scopes of 1000 each; i = 12345 becomes m12345 in scope45.
  for (int i = 0; i < kSeries; i++) reg.ScopeNamed("scope" + std::to_string(i % 100)).GetMeter("m" + std::to_string(i)).Mark(i);
  auto recv = udp::Receiver::Listen();
  telemetry::Options opts{.Application = "workq-release", .InstanceID = "00:11:22:33:44:55",
                          .Address = (*recv)->Addr(), .PacketSize = 1000, .FloatEncoding = 1, .Headers = {}};
  // The walk is given a pointer to reg, so the registry has to outlive it.
  auto walk = telemetry::RegistryWalk(&reg);
  for (auto _ : state) {
    if (auto err = telemetry::Send(context::Background(), opts, walk)) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
}
BENCHMARK(BM_PublishRegistry)->Unit(benchmark::kMillisecond);

class NullStream : public vrel::Stream {
 public:
  // The context is fixed at construction, so call metadata must be added before the stream is
  // built.
  explicit NullStream(context::Context ctx) : ctx_(std::move(ctx)) {}
  errs::Error Close() override { return {}; }
  errs::Error CloseSend() override { return {}; }
  context::Context Context() const override { return ctx_; }
  errs::Error MsgRecv(vrel::Message&, const vrel::Encoding&) override { return {}; }
  errs::Error MsgSend(const vrel::Message&, const vrel::Encoding&) override { return {}; }

 private:
  context::Context ctx_;
};

class Done : public vrel::Handler {
 public:
  errs::Error HandleRPC(vrel::Stream&, std::string_view) override { return {}; }
};

struct NullCollector : jaeger::Collector {
  void Collect(jaeger::JSpan) override {}
  errs::Error Close() override { return {}; }
};

// One call through the request-tracing handler: arg 0 without exporter, 1 with the exporter at
// sampling 0; arg 2 with the exporter and a caller's unsampled trace in the metadata.
void BM_TracedCallSampling0(benchmark::State& state) {
  // Stays empty for arg 0, hence the test before the call at the end.
  std::function<void()> remove;
  if (state.range(0) > 0) {
    jaeger::Options opts;
    opts.Fraction = 0;
    remove = jaeger::RegisterJaeger(trace::Default(), std::make_shared<NullCollector>(), opts);
  }
  context::Context ctx = context::Background();
  if (state.range(0) == 2) {
    ctx = vrelmetadata::Add(ctx, "trace-id", "12345");
    ctx = vrelmetadata::Add(ctx, "parent-id", "678");
    ctx = vrelmetadata::Add(ctx, "sampled", "false");
  }
  Done next;
  rpctracing::Handler h(next, jaeger::RemoteTraceHandler);
  NullStream stream(ctx);
  for (auto _ : state) benchmark::DoNotOptimize(h.HandleRPC(stream, "/workqueue.WorkQueue/Push"));
  // Undoes the registration on trace::Default() so that it does not carry over into the next run.
  if (remove) remove();
}
BENCHMARK(BM_TracedCallSampling0)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
