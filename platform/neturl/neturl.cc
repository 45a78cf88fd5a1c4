/*
 * Splits a URL into its parts using views over the input. Parse cuts off the fragment first, then
 * the scheme, the query and the authority, and what remains is the path, so a delimiter counts
 * only in the part still left. Host text goes through ParseHost, which checks port and characters
 * before it decodes; other decoded parts go through Unescape. Both end in UnescapeIn, whose mode
 * decides which escapes are allowed. ParseQuery is a separate step that a caller runs on the raw
 * query.
 */
#include "platform/neturl/neturl.h"

#include "platform/strfmt/strfmt.h"

namespace neturl {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters allowed unescaped in a host name.
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '<': case '>': case '"': case '%':
      return true;
    default:
      return false;
  }
}

// Runs on the still encoded text, so "%" passes here and its escapes are checked later by
// Unescape. "@" is allowed because Parse splits at the last one.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Takes the port together with its colon: an empty string, a bare ":" and ":80" pass, ":port" does
// not.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

errs::Error ParseError(std::string_view raw, std::string_view reason) {
  return errs::New(fmt::format("parse {}: {}", strfmt::Quote(raw), reason));
}

enum class EscapeMode { kAny, kHost, kZone };

// Decodes %XX escapes. In a host an escape may only stand for a non-ASCII byte (RFC 3986), "%25"
// aside (RFC 6874: the "%" before an IPv6 zone); in a zone it may only stand for a byte that the
// host could hold as it is, or a blank.
errs::Result<std::string> UnescapeIn(std::string_view s, EscapeMode mode, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read: for "%4" at the end of s, i + 2 equals the
      // size, and the error quotes just the two characters left.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return errs::Unexpected(errs::New(fmt::format("invalid URL escape {}", strfmt::Quote(bad))));
      }
      std::string_view esc = s.substr(i, 3);
      char v = static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // A first digit below 8 means a byte under 0x80, so a host refuses "%41" (4) and takes "%C3"
      // (12). A zone takes "%41" and "%20" but refuses "%2F", as "/" is not a host character.
      bool refused = (mode == EscapeMode::kHost && HexValue(s[i + 1]) < 8 && esc != "%25") ||
                     (mode == EscapeMode::kZone && esc != "%25" && v != ' ' && (v == '%' || !HostChar(v)));
      if (refused) return errs::Unexpected(errs::New(fmt::format("invalid URL escape {}", strfmt::Quote(esc))));
      out.push_back(v);
      // With the loop's own increment this steps over the three characters of the escape, so a
      // decoded "%" is not decoded again.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

errs::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return errs::Unexpected(errs::New("missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return errs::Unexpected(errs::New(fmt::format("invalid port {} after host", strfmt::Quote(port))));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return errs::Unexpected(errs::New(fmt::format("invalid port {} after host", strfmt::Quote(port))));
    }
  }
  // Raw bytes from 0x80 up pass. The test has to run before decoding, since a zone may decode to a
  // blank, which would fail here.
  for (char c : host) {
    if (static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      return errs::Unexpected(
          errs::New(fmt::format("invalid character {} in host name", strfmt::Quote(std::string_view(&c, 1)))));
    }
  }
  // An IPv6 literal may carry a zone after "%25"; it has escape rules of its own.
  size_t close = host.empty() || host[0] != '[' ? std::string_view::npos : host.rfind(']');
  // For "[fe80::1%25en%200]:1" the pieces are "[fe80::1", "%25en%200" and "]:1", which decode and
  // join to "[fe80::1%en 0]:1".
  size_t zone = close == std::string_view::npos ? std::string_view::npos : host.substr(0, close).find("%25");
  if (zone == std::string_view::npos) return UnescapeIn(host, EscapeMode::kHost, false);
  auto before = UnescapeIn(host.substr(0, zone), EscapeMode::kHost, false);
  if (!before) return before;
  auto in_zone = UnescapeIn(host.substr(zone, close - zone), EscapeMode::kZone, false);
  if (!in_zone) return in_zone;
  auto after = UnescapeIn(host.substr(close), EscapeMode::kHost, false);
  if (!after) return after;
  return *before + *in_zone + *after;
}

}  // namespace

errs::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  return UnescapeIn(s, EscapeMode::kAny, plus_is_space);
}

errs::Result<URL> Parse(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  // The fragment is cut before anything else, so "?", "/" and ":" inside it cannot be taken for
  // delimiters.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), false);
    if (!frag) return errs::Unexpected(ParseError(raw, frag.error().Text()));
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  const std::string_view whole = rest;
  for (unsigned char c : whole) {
    if (c < 0x20 || c == 0x7f) return errs::Unexpected(ParseError(raw, "net/url: invalid control character in URL"));
  }
  if (rest.empty()) return errs::Unexpected(ParseError(raw, "empty url"));

  // Scheme: letters first, then letters, digits, "+", "-" or "."; ends at ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A leading digit ends the search without a scheme; "1a:b" then fails below because its
      // first path segment holds a colon.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return errs::Unexpected(ParseError(raw, "missing protocol scheme"));
      u.scheme.assign(rest.substr(0, i));
      for (char& s : u.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest.remove_prefix(i + 1);
    }
    break;
  }

  // The query stays encoded, because decoding "%26" here would add a "&" that ParseQuery would
  // split at.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque.assign(rest);
      return u;
    }
    // A relative path whose first segment holds a colon would read as a scheme.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return errs::Unexpected(ParseError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/' && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) return errs::Unexpected(ParseError(raw, "net/url: invalid userinfo"));
      std::string_view user = userinfo;
      std::string_view pass;
      // The first colon divides, so "u:p:w" has the password "p:w". "u:" sets has_password with an
      // empty password, which tells it from "u".
      if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        user = userinfo.substr(0, colon);
        pass = userinfo.substr(colon + 1);
        u.has_password = true;
      }
      auto uname = Unescape(user, false);
      if (!uname) return errs::Unexpected(ParseError(raw, uname.error().Text()));
      auto upass = Unescape(pass, false);
      if (!upass) return errs::Unexpected(ParseError(raw, upass.error().Text()));
      u.has_user = true;
      u.username = std::move(*uname);
      u.password = std::move(*upass);
    }
    auto h = ParseHost(host);
    if (!h) return errs::Unexpected(ParseError(raw, h.error().Text()));
    u.host = std::move(*h);
  }
  auto path = Unescape(rest, false);
  if (!path) return errs::Unexpected(ParseError(raw, path.error().Text()));
  u.path = std::move(*path);
  return u;
}

Values ParseQuery(std::string_view raw_query) {
  Values out;
  while (!raw_query.empty()) {
    std::string_view pair = raw_query;
    if (size_t amp = raw_query.find('&'); amp != std::string_view::npos) {
      pair = raw_query.substr(0, amp);
      raw_query.remove_prefix(amp + 1);
    } else {
      raw_query = std::string_view();
    }
    if (pair.find(';') != std::string_view::npos) continue;
    if (pair.empty()) continue;
    std::string_view key = pair;
    std::string_view value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Decoding comes after the split, so an escaped "&" or "=" stays part of its key or value.
    auto k = Unescape(key, true);
    if (!k) continue;
    auto v = Unescape(value, true);
    if (!v) continue;
    // The map entry is made here, after both halves have decoded, so a skipped pair leaves no key
    // behind. A lone "c" gets an empty value, and "=e" files "e" under the empty key.
    out[std::move(*k)].push_back(std::move(*v));
  }
  return out;
}

}  // namespace neturl
