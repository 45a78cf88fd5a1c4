// BLAKE3 throughput on whole buffers, per kernel. Compare with `b3sum --num-threads 1`.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/blake3/blake3.h"
#include "platform/blake3/blake3_impl.h"

namespace {

using blake3::internal::Isa;

// Isa values are compared as ordered, so a kernel above the detected one is skipped before it is
// forced and no unsupported instruction is reached.
void BM_Hash(benchmark::State& state, Isa isa) {
  if (blake3::internal::DetectedIsa() < isa) {
    state.SkipWithError("instruction set not supported");
    return;
  }
  // The choice outlives this function. The last line puts the detected kernel back, because the
  // streamed and small benchmarks do not choose one and would otherwise run on whatever was set
  // here.
  blake3::internal::SetActiveIsa(isa);
  std::vector<uint8_t> data(size_t(state.range(0)));
  // i * 31 repeats every 256 bytes as a uint8_t, and i >> 11 shifts the pattern by one every 2
  // KiB: byte 0 is 0 and byte 2048 is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 11));
  for (auto _ : state) {
    blake3::Digest d = blake3::Hash(data);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  blake3::internal::SetActiveIsa(blake3::internal::DetectedIsa());
}

// Streaming in 64 KiB pieces, as a file reader would feed it.
void BM_HashStreamed(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 11));
  for (auto _ : state) {
    blake3::Hasher h;
    for (size_t off = 0; off < data.size(); off += 65536) {
      // The min trims the last piece when the size is no multiple of 64 KiB. The registered 64 MiB
      // gives 1024 full pieces.
      h.Update(std::span(data).subspan(off, std::min<size_t>(65536, data.size() - off)));
    }
    benchmark::DoNotOptimize(h.Finalize());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_HashSmall(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(blake3::Hash(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(BM_Hash, avx2, Isa::kAvx2)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK_CAPTURE(BM_Hash, sse41, Isa::kSse41)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK_CAPTURE(BM_Hash, portable, Isa::kPortable)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_HashStreamed)->Arg(64 << 20);
BENCHMARK(BM_HashSmall)->Arg(64)->Arg(1024)->Arg(4096);

}  // namespace
