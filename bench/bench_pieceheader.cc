// Decoding of a piece header as it sits in a typical 300-byte piece footer.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "common/pb/pb.pb.h"

namespace {

// Fixed values give the same encoding in each run. The hash and signatures are filler of realistic
// length, which is enough because the benchmark only decodes and verifies nothing. The order
// expires 3600 seconds after its creation.
minwire::Bytes Footer() {
  pb::PieceHeader h;
  h.FormatVersion = pb::PieceHeader_FormatVersion_FORMAT_V1;
  h.Hash = minwire::Bytes(32, 0x5a);
  h.CreationTime = timeutil::Time::Unix(1700000000, 123456789);
  h.Signature = minwire::Bytes(64, 0x33);
  h.HashAlgorithm = pb::PieceHashAlgorithm_BLAKE3;
  h.OrderLimit = std::make_unique<pb::OrderLimit>();
  auto& ol = *h.OrderLimit;
  ol.Limit = 2319872;
  ol.Action = pb::PieceAction_PUT;
  ol.PieceExpiration = timeutil::Time::Unix(1800000000, 0);
  ol.OrderExpiration = timeutil::Time::Unix(1700003600, 0);
  ol.OrderCreation = timeutil::Time::Unix(1700000000, 0);
  ol.SatelliteSignature = minwire::Bytes(64, 0x44);
  ol.EncryptedMetadataKeyId = minwire::Bytes(4, 1);
  return *h.Marshal();
}

// The allocation count is read on both sides of Unmarshal alone, so building and destroying the
// header stays out of allocs/op. Both are still part of the measured time, because h lives inside
// the loop.
void BM_PieceHeaderDecode(benchmark::State& state) {
  minwire::Bytes enc = Footer();
  uint64_t allocs = 0;
  for (auto _ : state) {
    pb::PieceHeader h;
    uint64_t before = benchalloc::Count();
    errs::Error err = h.Unmarshal(enc);
    allocs += benchalloc::Count() - before;
    if (err) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(h.Hash.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * enc.size()));
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  // The encoded size, reported so that a change to the sample header shows up beside the timings
  // it affects.
  state.counters["bytes"] = static_cast<double>(enc.size());
}
BENCHMARK(BM_PieceHeaderDecode);

}  // namespace
