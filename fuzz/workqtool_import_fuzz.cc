// The import file of workqtool: CSV records and the job fields read from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/workqtool/tool/csv.h"
#include "cmd/workqtool/tool/parse.h"

// Feeds the input through the CSV reader, hands each record to the import parser and its first
// field to three text parsers, and drops all results, so a run fails by crashing rather than by a
// wrong answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tool::CSVReader reader(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> fields;
  for (int i = 0; i < 10000; i++) {
    errs::Error err = reader.Read(fields);
    if (err) break;
    auto job = tool::ParseImportRecord(fields);
    (void)job;
    if (!fields.empty()) {
      (void)tool::ParsePlacement(fields[0]);
      (void)tool::ParseCutoff(fields[0], timeutil::Time::Unix(1714564800, 0));
      (void)tool::ParseHealthThreshold(fields[0]);
    }
  }
  return 0;
}
