// The invoke-metadata decoder on arbitrary bytes: no crash, and whatever decodes encodes back
// to a payload that decodes to the same pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vrel/vrelmetadata/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto md = vrelmetadata::Decode(std::span<const uint8_t>(data, size));
  if (!md) return 0;
  auto again = vrelmetadata::Decode(vrelmetadata::Encode(*md));
  if (!again || *again != *md) std::abort();
  return 0;
}
