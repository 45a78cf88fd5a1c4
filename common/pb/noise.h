// Conversion of the wire form of a node's Noise information to the node URL's form.
#pragma once

#include "common/pb/pb.pb.h"
#include "common/quarn/nodeurl.h"

namespace pb {

// An absent message gives the zero value; protocol numbers outside the table become 0, while
// the public key is copied whatever the number.
quarn::NoiseInfo Convert(const NoiseInfo* info);

}  // namespace pb
