// URL parsing (RFC 3986 syntax) with query parsing, reading URLs the way the network's tools
// have always read them: scheme lower-cased, user information before the last "@" of the
// authority, host with an optional numeric port (IPv6 hosts in brackets), path, raw query and
// fragment. Errors read `parse "<url>": <reason>`.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"

namespace neturl {

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" forms without "//"
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string password;
  std::string host;  // host or host:port, brackets kept
  std::string path;  // unescaped
  std::string raw_query;
  std::string fragment;  // unescaped
};

errs::Result<URL> Parse(std::string_view raw);

// Query keys to their values in order of appearance.
using Values = std::map<std::string, std::vector<std::string>>;

// Splits at "&", each pair at its first "="; "+" reads as a blank and %XX escapes are decoded.
// Pairs that fail to decode, or that hold ";", are skipped.
Values ParseQuery(std::string_view raw_query);

// Decodes %XX escapes, and "+" as a blank when plus_is_space.
errs::Result<std::string> Unescape(std::string_view s, bool plus_is_space);

}  // namespace neturl
