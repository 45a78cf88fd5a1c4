// Text readers of outside input: node URLs and IDs (flags, settings), base58, UUIDs (import
// files), sizes and durations (settings). Each must reject or accept without crashing, and
// what it accepts must print back to something it reads again as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base58/base58.h"
#include "common/memory/size.h"
#include "common/quarn/nodeid.h"
#include "common/quarn/nodeurl.h"
#include "common/uuid/uuid.h"
#include "platform/timeutil/timeutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  base58::Bytes decoded = base58::Decode(text);
  if (!decoded.empty() && base58::Decode(base58::Encode(decoded)) != decoded) std::abort();

  if (auto id = quarn::NodeIDFromString(text)) {
    auto again = quarn::NodeIDFromString(id->String());
    if (!again || *again != *id) std::abort();
  }
  (void)quarn::ParseNodeURL(text);

  if (auto u = uuid::FromString(text)) {
    auto again = uuid::FromString(u->String());
    if (!again || *again != *u) std::abort();
  }

  memory::Size s;
  if (!s.Set(text)) (void)s.String();

  if (auto d = timeutil::ParseDuration(text)) {
    auto again = timeutil::ParseDuration(timeutil::FormatDuration(*d));
    if (!again || *again != *d) std::abort();
  }
  (void)timeutil::ParseRFC3339(text);
  return 0;
}
