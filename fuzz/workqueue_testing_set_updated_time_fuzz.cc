// Decoding of the TestingSetUpdatedTime request.
#include "fuzz/workqueue_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzWorkqueueMessage<internalpb::WorkQueueTestingSetUpdatedTimeRequest>(data, size);
}
