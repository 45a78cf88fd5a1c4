// JSON forms of the shared enums that configuration and logs print.
#pragma once

#include <string>

#include "common/pb/pb.pb.h"

namespace pb {

// The value's String form as one JSON string: "\"ENC_AESGCM\"", or the number in quotes for
// values outside the table.
std::string MarshalJSON(CipherSuite v);

}  // namespace pb
