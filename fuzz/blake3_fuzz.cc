// Hashing in pieces chosen by the input gives the one-shot digest, in every mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/blake3/blake3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + (size_t(data[0]) << 4 | data[1] >> 4) * 7;
  std::span<const uint8_t> input(data + 2, size - 2);
  blake3::Key key{};
  key[0] = data[1];
  blake3::Hasher one = (data[1] & 1) ? blake3::Hasher::Keyed(key) : blake3::Hasher();
  blake3::Hasher split = one;
  one.Update(input);
  for (size_t off = 0; off < input.size(); off += piece) {
    split.Update(input.subspan(off, std::min(piece, input.size() - off)));
  }
  if (one.Finalize() != split.Finalize()) std::abort();
  return 0;
}
