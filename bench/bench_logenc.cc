// Encoding cost of one log line per encoding (three fields of the usual kinds).
#include <benchmark/benchmark.h>

#include "common/process/logging.h"
#include "common/process/gcloudlogging/gcloudlogging.h"

namespace {

// The encoder, entry and fields are built once, so the loop times EncodeEntry alone. Registration
// comes before NewEncoder, which is asked for the encoding by name. The timestamp is also taken
// once, so each iteration encodes the same line.
void Encode(benchmark::State& state, const char* encoding, logenc::EncoderConfig cfg) {
  process::RegisterLogEncoders();
  auto enc = logenc::NewEncoder(encoding, cfg);
  logger::Entry e{logger::Level::Info, std::chrono::system_clock::now(), "server.placement-7", "pushed job",
                  std::source_location::current()};
  std::vector<logger::Field> fields{logger::Int("placement", 7), logger::String("stream", "4e1b0f1c-aaaa-bbbb"),
                                    logger::Duration("took", std::chrono::microseconds(1500))};
  std::string out;
  for (auto _ : state) {
    // Keeps the string's capacity: after the first lines the buffer no longer grows, and the
    // figure shows encoding rather than reallocation.
    out.clear();
    (*enc)->EncodeEntry(e, logenc::EntryExtras{false, {}}, {}, fields, &out);
    benchmark::DoNotOptimize(out.data());
  }
}

// Shared by the console, json and pretty runs, so these differ by encoder only. The gcloudlogging
// run takes the configuration of its own package.
logenc::EncoderConfig Standard() {
  logenc::EncoderConfig c;
  c.message_key = "M";
  c.level_key = "L";
  c.time_key = "T";
  c.name_key = "N";
  c.caller_key = "C";
  c.stacktrace_key = "S";
  c.encode_level = logenc::CapitalLevel;
  return c;
}

void BM_Console(benchmark::State& s) { Encode(s, "console", Standard()); }
void BM_JSON(benchmark::State& s) { Encode(s, "json", Standard()); }
void BM_Pretty(benchmark::State& s) { Encode(s, "pretty", Standard()); }
void BM_GCloud(benchmark::State& s) { Encode(s, "gcloudlogging", gcloudlogging::NewEncoderConfig()); }

BENCHMARK(BM_Console);
BENCHMARK(BM_JSON);
BENCHMARK(BM_Pretty);
BENCHMARK(BM_GCloud);

}  // namespace
