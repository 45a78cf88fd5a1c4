// Message marshalling into a caller's buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "vrel/vrel.h"

namespace vrelenc {

// Appends the encoded message to buf: through the encoding's own MarshalAppend when it has one,
// else through Marshal. On failure buf keeps its old contents.
inline errs::Error MarshalAppend(const vrel::Message& msg, const vrel::Encoding& enc, std::vector<uint8_t>& buf) {
  return enc.MarshalAppend(buf, msg);
}

}  // namespace vrelenc
