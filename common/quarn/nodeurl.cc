/*
 * Parses node URLs into their ID, address and dial hints, and prints them back in a fixed order.
 * ParseNodeURL fills a local value and returns it only when every part has parsed, which lets Set
 * replace its target in one step. The noise key travels as base58check text and the feature bits
 * as bare hex.
 */
#include "common/quarn/nodeurl.h"

#include "common/base58/base58.h"
#include "platform/strconv/strconv.h"
#include "platform/strfmt/strfmt.h"
#include <fmt/format.h>

namespace quarn {

const errs::Class kErrNodeURL("node URL");

void NoiseInfo::WriteTo(neturl::Values& query) const {
  if (Proto != 0) query["noise_proto"] = {fmt::format("{}", Proto)};
  if (!PublicKey.empty()) query["noise_pub"] = {base58::CheckEncode(PublicKey, 0)};
}

namespace {

// The first value of key, or empty when the key is absent.
std::string_view First(const neturl::Values& query, const char* key) {
  auto it = query.find(key);
  // An absent key and one with an empty value look the same to callers, so "debounce=" leaves the
  // default.
  if (it == query.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace

errs::Result<NodeURL> ParseNodeURL(std::string_view text) {
  if (text.empty()) return NodeURL();
  std::string full;
  // Without a scheme, the "host" of "host:1" could be taken for one. Text with any other "://" is
  // left alone, so that a foreign scheme is reported below.
  if (text.substr(0, 8) != "quarn://" && text.find("://") == std::string_view::npos) {
    full = "quarn://";
  }
  full += text;

  auto u = neturl::Parse(full);
  if (!u) return errs::Unexpected(kErrNodeURL.Wrap(u.error()));
  if (!u->scheme.empty() && u->scheme != "quarn") {
    return errs::Unexpected(kErrNodeURL.Newf("unknown scheme {}", strfmt::Quote(u->scheme)));
  }

  NodeURL out;
  if (u->has_user) {
    std::string user = u->username;
    // The password is joined back on so that the whole user part must be a valid ID; base58 has no
    // colon, so "id:pw" fails.
    if (u->has_password) user += ":" + u->password;
    auto id = NodeIDFromString(user);
    if (!id) return errs::Unexpected(kErrNodeURL.Wrap(id.error()));
    out.ID = *id;
  }
  out.Address = u->host;

  const neturl::Values query = neturl::ParseQuery(u->raw_query);
  if (std::string_view v = First(query, "noise_pub"); !v.empty()) {
    auto key = base58::CheckDecode(v);
    if (!key) return errs::Unexpected(kErrNodeURL.Wrap(key.error()));
    // The version byte of the key's text is dropped: a key encoded with version 5 gives the same
    // bytes as one with version 0.
    out.NoiseInfo.PublicKey = std::move(key->payload);
  }
  if (std::string_view v = First(query, "noise_proto"); !v.empty()) {
    auto n = strconv::Atoi(v);
    if (!n) return errs::Unexpected(kErrNodeURL.Wrap(n.error()));
    out.NoiseInfo.Proto = *n;
  }
  if (std::string_view v = First(query, "debounce"); !v.empty()) {
    auto n = strconv::Atoi(v);
    if (!n) return errs::Unexpected(kErrNodeURL.Wrap(n.error()));
    out.DebounceLimit = *n;
  }
  if (std::string_view v = First(query, "f"); !v.empty()) {
    // Base 16 is given explicitly, so "ff" reads as 255 and a "0x" prefix is an error.
    auto n = strconv::ParseUint(v, 16, 64);
    if (!n) return errs::Unexpected(kErrNodeURL.Wrap(n.error()));
    out.Features = *n;
  }
  return out;
}

bool NodeURL::IsZero() const {
  return ID.IsZero() && Address.empty() && NoiseInfo.IsZero() && DebounceLimit == 0 && Features == 0;
}

std::string NodeURL::String() const {
  // A negative DebounceLimit does not count as a hint and is not printed, though IsZero treats it
  // as set.
  const bool hints = DebounceLimit > 0 || Features != 0 || !NoiseInfo.IsZero();
  std::string out;
  if (hints) out.reserve(160);
  if (!ID.IsZero()) {
    out += ID.String();
    out += '@';
  }
  out += Address;
  if (!hints) return out;
  char sep = '?';
  // The first hint follows "?" and later ones "&". Values go in unescaped, which holds for numbers
  // and base58 text.
  auto add = [&](std::string_view key, const std::string& value) {
    out += sep;
    out += key;
    out += '=';
    out += value;
    sep = '&';
  };
  if (DebounceLimit > 0) add("debounce", std::to_string(DebounceLimit));
  if (Features != 0) add("f", fmt::format("{:x}", Features));
  if (NoiseInfo.Proto != 0) add("noise_proto", std::to_string(NoiseInfo.Proto));
  if (!NoiseInfo.PublicKey.empty()) add("noise_pub", base58::CheckEncode(NoiseInfo.PublicKey, 0));
  return out;
}

errs::Error NodeURL::Set(std::string_view text) {
  auto parsed = ParseNodeURL(text);
  // The parse error already has this class; wrapping it again does not repeat the "node URL: "
  // prefix.
  if (!parsed) return kErrNodeURL.Wrap(parsed.error());
  *this = std::move(*parsed);
  return {};
}

}  // namespace quarn
