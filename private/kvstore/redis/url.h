// The URL reading the Redis store needs: scheme, host and form values of the query (RFC 3986,
// percent escapes decoded, "+" read as a space, the first of repeated keys counting).
//
// Errors never quote the URL: it may carry a password.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errs/errs.h"

namespace redis {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // host and port as written
  std::vector<std::pair<std::string, std::string>> query;

  // The first value of key, or the empty text.
  std::string QueryValue(std::string_view key) const;
};

errs::Result<URL> ParseURL(std::string_view text);

// A decimal integer with an optional sign, as strconv.Atoi reads it.
errs::Result<int64_t> ParseInt(std::string_view text);

}  // namespace redis
