/*
 * Splits a URL into a lower-case scheme, a host and decoded query pairs, and separately reads
 * signed 64-bit decimal integers. ParseURL narrows views over the caller's text: the scheme up to
 * the first colon, then the fragment cut away, the query split off, and the authority reduced to
 * host and port. The path and user information are dropped. Structural mistakes end the parse with
 * an error, while a query pair that cannot be decoded is skipped.
 */
#include "private/kvstore/redis/url.h"

#include <charconv>

#include "platform/strfmt/strfmt.h"

namespace redis {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a form component; false on a malformed escape.
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the input: "%41" passes (0 + 2 < 3) and gives 4 * 16 + 1 = 65,
      // 'A', while "%4" is refused.
      if (i + 2 >= in.size()) return false;
      int hi = Hex(in[i + 1]);
      int lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

bool ValidScheme(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (i == 0 ? !alpha : !(alpha || digit || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::string URL::QueryValue(std::string_view key) const {
  for (const auto& [k, v] : query) {
    // Pairs keep their order in the text, so the first match wins. A key without a value also
    // gives an empty string, which callers cannot tell from an absent key.
    if (k == key) return v;
  }
  return std::string();
}

errs::Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return errs::Unexpected(errs::New("parse URL: net/url: invalid control character in URL"));
    }
  }
  URL url;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return errs::Unexpected(errs::New("parse URL: missing protocol scheme"));
  }
  std::string_view scheme = text.substr(0, colon);
  if (!ValidScheme(scheme)) return errs::Unexpected(errs::New("parse URL: first path segment in URL cannot contain colon"));
  for (char c : scheme) url.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes before the query is sought, so a '?' after '#' does not start a query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view raw_query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    // A port, when present, is digits only.
    size_t close = authority.rfind(']');
    size_t port_colon = authority.rfind(':');
    // Colons inside an IPv6 literal are not port separators: in "[::1]" the last colon precedes
    // the bracket and is ignored, in "[::1]:6379" it follows it. An empty port, as in "host:",
    // passes.
    if (port_colon != std::string_view::npos && (close == std::string_view::npos || port_colon > close)) {
      std::string_view port = authority.substr(port_colon + 1);
      for (char c : port) {
        if (c < '0' || c > '9') {
          return errs::Unexpected(errs::Newf("parse URL: invalid port {} after host", strfmt::Quote(":" + std::string(port))));
        }
      }
    }
    url.host = std::string(authority);
  }
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    // With no '=', eq is npos and the whole pair becomes the key, with an empty value.
    if (!Unescape(pair.substr(0, eq), &key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), &value)) continue;
    url.query.emplace_back(std::move(key), std::move(value));
  }
  return url;
}

errs::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] {
    return errs::Unexpected(errs::Newf("strconv.Atoi: parsing {}: invalid syntax", strfmt::Quote(text)));
  };
  if (digits.empty()) return syntax();
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Checked before the range, because from_chars moves past the whole run of digits even on
  // overflow: too many digits followed by "x" is a syntax error. A second sign stops it at once.
  if (ptr != digits.data() + digits.size()) return syntax();
  // The negative side reaches one further: 9223372036854775808 is accepted only after '-', where
  // the unsigned 0 - v wraps to the bit pattern of the smallest int64_t.
  if (ec == std::errc::result_out_of_range || v > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) {
    return errs::Unexpected(errs::Newf("strconv.Atoi: parsing {}: value out of range", strfmt::Quote(text)));
  }
  if (ec != std::errc()) return syntax();
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace redis
