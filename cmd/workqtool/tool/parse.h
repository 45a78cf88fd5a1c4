// Readers of the operator's input: placements, clean cut-offs, health thresholds and the
// records of the import file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/timeutil/timeutil.h"
#include "satellite/workq/job.h"

namespace tool {

// A signed 16-bit decimal taken modulo 65536: -1 names 65535; 32768 and above are refused.
// Failure: "invalid placement %q: <parser message>".
errs::Result<uint16_t> ParsePlacement(std::string_view text);

// The cut-off of "clean": "-<duration>" relative to now, else one of the absolute forms
// 2006-01-02T15:04:05[.frac](Z|+hhmm), the same with a blank for "T", or a date alone.
errs::Result<timeutil::Time> ParseCutoff(std::string_view text, timeutil::Time now);

// Failure: "could not parse health threshold %q: <parser message>".
errs::Result<double> ParseHealthThreshold(std::string_view text);

// One data record of the import file (4 or 5 fields) as a job.
errs::Result<workq::RepairJob> ParseImportRecord(const std::vector<std::string>& fields);

// The record as Go's %q prints a list of strings: ["a" "b"].
std::string QuoteRecord(const std::vector<std::string>& fields);

}  // namespace tool
