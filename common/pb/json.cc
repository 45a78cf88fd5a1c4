#include "common/pb/json.h"

namespace pb {

// Enum names and decimal numbers need no escaping.
std::string MarshalJSON(CipherSuite v) { return "\"" + String(v) + "\""; }

}  // namespace pb
