/*
 * Settles the length placeholder of a nested or packed field after its contents are written.
 */
#include "minwire/encoder.h"

namespace minwire {

void Encoder::fixLength(size_t len_pos) {
  const size_t value_pos = len_pos + 2;
  const uint64_t len = buffer_.size() - value_pos;
  const int s = SizeVarint(len);
  if (s == 2) {
    PutUvarint(buffer_.data() + len_pos, len);
    return;
  }
  // A 16384-byte body needs s = 3, so the buffer grows before its tail shifts.
  if (s > 2) buffer_.resize(buffer_.size() + static_cast<size_t>(s - 2));
  std::memmove(buffer_.data() + len_pos + static_cast<size_t>(s), buffer_.data() + value_pos, len);
  PutUvarint(buffer_.data() + len_pos, len);
  buffer_.resize(len_pos + static_cast<size_t>(s) + len);
}

}  // namespace minwire
