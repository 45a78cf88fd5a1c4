/*
 * Rebuilds a client's trace from call metadata. Lookup gives an empty text for a missing key,
 * which both parsers refuse, so RemoteTraceHandler treats missing and unreadable values alike and
 * returns no trace.
 */
#include "traceship/jaeger/jaeger.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace jaeger {

namespace {

std::string_view Lookup(const vrelmetadata::Metadata& md, std::string_view key) {
  auto it = md.find(key);
  return it == md.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);  // Go's ParseInt takes a leading sign
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "4x" stops at the x, and "99999999999999999999" is out of
  // range for int64_t; both give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

std::pair<std::shared_ptr<trace::Trace>, int64_t> RemoteTraceHandler(const vrelmetadata::Metadata& md) {
  auto parent = ParseInt(Lookup(md, "parent-id"));
  auto id = ParseInt(Lookup(md, "trace-id"));
  auto sampled = ParseBool(Lookup(md, "sampled"));
  if (!parent || !id || !sampled) return {nullptr, 0};
  auto trace = std::make_shared<trace::Trace>(*id);
  trace->Set("sampled", *sampled);
  // Set even when the text is empty, so a present but empty host differs from an absent one.
  if (auto it = md.find("trace-host"); it != md.end()) trace->Set("trace-host", std::string(it->second));
  return {trace, *parent};
}

}  // namespace jaeger
