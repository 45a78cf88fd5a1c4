// Helpers of the protobuf JSON mapping for generated messages: 64-bit integers as decimal
// strings, bytes as padded base64, times as RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits,
// non-finite doubles as "NaN", "Infinity" and "-Infinity".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "minwire/proto.h"
#include "platform/errs/errs.h"
#include "platform/timeutil/timeutil.h"

namespace minwire::json {

using Json = nlohmann::json;

Json FromBytes(const Bytes& b);
Json FromDouble(double v);
Json FromTime(const timeutil::Time& t);

// Each reader fails with "json: invalid value for field <name>".
errs::Error ToBytes(const Json& j, std::string_view field, Bytes& out);
errs::Error ToDouble(const Json& j, std::string_view field, double& out);
errs::Error ToTime(const Json& j, std::string_view field, timeutil::Time& out);
errs::Error ToInt64(const Json& j, std::string_view field, int64_t& out);
errs::Error ToUint64(const Json& j, std::string_view field, uint64_t& out);
errs::Error ToInt32(const Json& j, std::string_view field, int32_t& out);
errs::Error ToBool(const Json& j, std::string_view field, bool& out);
errs::Error InvalidField(std::string_view field);
errs::Error UnknownField(std::string_view field);

// Parses `text` as one JSON object; errors carry the parser's text.
errs::Result<Json> ParseObject(std::string_view text);

}  // namespace minwire::json
