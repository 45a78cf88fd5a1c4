// Rebuilding a table with indexsmith: records per second with --fast (logs in the page cache),
// and piece-check throughput (SHA-256 and BLAKE3) without it. Hash tables of 2^21 slots (1M
// records) and 2^23 slots (4M records) are above the in-memory build's budget and are built
// range by range from spilled records; 200k records (2^19 slots) are built in memory.
// maxrss_MiB is the process's peak: run one benchmark per process (--benchmark_filter) to read
// it for that one.
//
// Compare the hashing figures with `openssl speed -bytes 262144 sha256` and
// `b3sum --num-threads 1` on the same log file (the benchmark prints the file paths it keeps
// in $TMPDIR when INDEXSMITH_BENCH_KEEP is set).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "cmd/indexsmith/smith/logwriter_test.h"
#include "cmd/indexsmith/smith/smith.h"

namespace {

namespace fs = std::filesystem;

fs::path BenchDir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("indexsmith-bench-" + name);
  return p;
}

// Entries of a piece (512 bytes, footer only, by default) and its record, in one log file.
// Pieces are not checked with --fast, so the footers stay zero; a piece size of 0 keeps large
// logs small on disk.
fs::path FastLogs(uint64_t records, size_t piece_size = 512) {
  fs::path dir = BenchDir("fast-" + std::to_string(records) + (piece_size == 512 ? "" : "-" + std::to_string(piece_size)));
  fs::path file = dir / "log-0000000000000001";
  if (fs::exists(file)) return dir;
  fs::create_directories(dir);
  std::ofstream f(file, std::ios::binary);
  std::vector<char> piece(piece_size, 0);
  std::mt19937_64 rng(1);
  uint64_t off = 0;
  for (uint64_t i = 0; i < records; i++) {
    f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    hashstore::Record r;
    for (int k = 0; k < 32; k += 8) {
      uint64_t v = rng();
      std::memcpy(r.Key.data() + k, &v, 8);
    }
    r.Offset = off;
    r.Log = 1;
    r.Length = static_cast<uint32_t>(piece_size);
    std::array<std::byte, 64> b;
    r.WriteTo(b);
    f.write(reinterpret_cast<const char*>(b.data()), 64);
    off += piece_size + 64;
  }
  return dir;
}

// Pieces of 256 KiB with real footers, hashed with one algorithm, 512 MiB in all.
fs::path HashedLogs(int algorithm) {
  fs::path dir = BenchDir(algorithm == 1 ? "blake3" : "sha256");
  fs::path file = dir / "log-0000000000000001";
  if (fs::exists(file)) return dir;
  fs::create_directories(dir);
  smith::testing::LogWriter w(1);
  for (uint64_t i = 0; i < 2048; i++) {
    w.Piece(smith::testing::Key(i), 256 * 1024 - 512, smith::testing::HeaderOpts{.algorithm = algorithm});
  }
  w.Write(file.string());
  return dir;
}

uint64_t DirBytes(const fs::path& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

void Rebuild(benchmark::State& state, const fs::path& dir, bool fast, hashstore::TableKind kind, uint64_t records) {
  fs::path out = fs::temp_directory_path() / ("indexsmith-bench-out-" + std::to_string(getpid()));
  std::FILE* devnull = std::fopen("/dev/null", "w");
  // Warm the page cache.
  { std::ifstream f(dir / "log-0000000000000001", std::ios::binary); std::vector<char> b(1 << 20); while (f.read(b.data(), b.size())) {} }
  for (auto _ : state) {
    fs::remove(out);
    smith::cmdRoot cmd;
    cmd.dir = dir.string();
    cmd.fast = fast;
    cmd.kind.Kind = kind;
    cmd.table_path = out.string();
    cmd.out = devnull;
    cmd.err = devnull;
    errs::Error err = cmd.Execute(context::Background());
    if (err) state.SkipWithError(err.Text().c_str());
  }
  std::fclose(devnull);
  fs::remove(out);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DirBytes(dir)));
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  state.counters["maxrss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

constexpr uint64_t kRecords = 1'000'000;

void BM_RebuildFastHashTbl(benchmark::State& state) {
  Rebuild(state, FastLogs(kRecords), true, hashstore::TableKind::HashTbl, kRecords);
}
constexpr uint64_t kLargeRecords = 4'000'000;
void BM_RebuildFastHashTbl4M(benchmark::State& state) {
  Rebuild(state, FastLogs(kLargeRecords, 0), true, hashstore::TableKind::HashTbl, kLargeRecords);
}
constexpr uint64_t kInMemoryRecords = 200'000;
void BM_RebuildFastHashTblInMemory(benchmark::State& state) {
  Rebuild(state, FastLogs(kInMemoryRecords), true, hashstore::TableKind::HashTbl, kInMemoryRecords);
}
void BM_RebuildFastMemTbl(benchmark::State& state) {
  Rebuild(state, FastLogs(kRecords), true, hashstore::TableKind::MemTbl, kRecords);
}
void BM_RebuildCheckedSha256(benchmark::State& state) {
  Rebuild(state, HashedLogs(0), false, hashstore::TableKind::MemTbl, 2048);
}
void BM_RebuildCheckedBlake3(benchmark::State& state) {
  Rebuild(state, HashedLogs(1), false, hashstore::TableKind::MemTbl, 2048);
}

// The same logs with --fast: what the checked rebuilds spend beyond this is the hashing.
void BM_RebuildFastSha256Logs(benchmark::State& state) {
  Rebuild(state, HashedLogs(0), true, hashstore::TableKind::MemTbl, 2048);
}

BENCHMARK(BM_RebuildFastHashTbl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildFastHashTbl4M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildFastHashTblInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildFastMemTbl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildCheckedSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildCheckedBlake3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildFastSha256Logs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
