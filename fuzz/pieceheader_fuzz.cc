// Decoding of piece headers (with the order limit inside) as indexsmith reads them from disk:
// no crash, and decode -> encode -> decode reaches a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/pb/pb.pb.h"

namespace {

template <class Msg>
void roundTrip(const uint8_t* data, size_t size) {
  Msg first;
  if (first.Unmarshal(minwire::Span(data, size))) return;
  auto enc1 = first.Marshal();
  if (!enc1 || enc1->size() != first.ByteSize()) std::abort();
  Msg second;
  if (second.Unmarshal(*enc1)) std::abort();
  auto enc2 = second.Marshal();
  if (!enc2 || *enc1 != *enc2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  roundTrip<pb::PieceHeader>(data, size);
  roundTrip<pb::OrderLimit>(data, size);
  return 0;
}
