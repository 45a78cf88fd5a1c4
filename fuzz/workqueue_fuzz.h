// Shared body of the job queue request fuzz targets: decoding outside bytes never crashes, and
// decode -> encode -> decode -> encode reaches a fixed point after the first encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "satellite/internalpb/workqueue.pb.h"

template <class Msg>
int FuzzWorkqueueMessage(const uint8_t* data, size_t size) {
  Msg first;
  if (first.Unmarshal(minwire::Span(data, size))) return 0;
  auto enc1 = first.Marshal();
  if (!enc1 || enc1->size() != first.ByteSize()) std::abort();
  Msg second;
  if (second.Unmarshal(*enc1)) std::abort();
  auto enc2 = second.Marshal();
  if (!enc2 || *enc1 != *enc2) std::abort();
  return 0;
}
