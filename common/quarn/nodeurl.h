// Node URLs: a node ID, the address it listens on, and the dial details a URL may carry
// ("quarn://<id>@<host:port>?debounce=..&f=..&noise_proto=..&noise_pub=..").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/quarn/nodeid.h"
#include "platform/errs/errs.h"
#include "platform/neturl/neturl.h"

namespace quarn {

extern const errs::Class kErrNodeURL;  // "node URL"

using NoiseProto = int64_t;

struct NoiseInfo {
  NoiseProto Proto = 0;
  std::vector<uint8_t> PublicKey;  // raw static key bytes

  bool IsZero() const { return Proto == 0 && PublicKey.empty(); }
  // Sets "noise_proto" and "noise_pub" (base58check, version 0) for the parts that are set,
  // replacing earlier values of those keys.
  void WriteTo(neturl::Values& query) const;

  friend bool operator==(const NoiseInfo&, const NoiseInfo&) = default;
};

struct NodeURL {
  NodeID ID;
  std::string Address;
  ::quarn::NoiseInfo NoiseInfo;
  int64_t DebounceLimit = 0;
  uint64_t Features = 0;

  // Every field zero.
  bool IsZero() const;
  // The text ParseNodeURL reads back: "[<id>@]<address>[?debounce=..&f=..&noise_proto=..&noise_pub=..]"
  // with only the hints that are set, in that order; no scheme.
  std::string String() const;
  // Flag value: replaces the whole value with the parsed text; on failure it stays as it was.
  errs::Error Set(std::string_view text);
  std::string Type() const { return "quarn.NodeURL"; }

  friend bool operator==(const NodeURL&, const NodeURL&) = default;
};

// Reads "[quarn://][<node id>@]<address>[?query]"; the empty text is the zero NodeURL. Any
// failure (class "node URL") gives the zero NodeURL.
errs::Result<NodeURL> ParseNodeURL(std::string_view text);

}  // namespace quarn
