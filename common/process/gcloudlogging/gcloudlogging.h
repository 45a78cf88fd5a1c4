// The "gcloudlogging" encoding: one JSON object per entry in the structured form of Google
// Cloud Logging. Text-like fields of the call go under the labels key, the entry time under
// "timestamp" and the call site under the source-location key; the platform's JSON encoder
// writes the line.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/logenc/logenc.h"

namespace gcloudlogging {

inline constexpr std::string_view kLabelsKey = "logging.googleapis.com/labels";
inline constexpr std::string_view kSourceLocationKey = "logging.googleapis.com/sourceLocation";

// The encoder settings this encoding is used with (message "message", level "severity", no
// other keys).
logenc::EncoderConfig NewEncoderConfig();

// "DEBUG", "INFO", "WARNING", "ERROR", "EMERGENCY" (fatal).
std::optional<std::string> encodeLevel(logger::Level level);

errs::Result<std::shared_ptr<logenc::Encoder>> NewEncoder(const logenc::EncoderConfig& cfg);

}  // namespace gcloudlogging
