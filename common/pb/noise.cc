/*
 * Maps the wire protocol enum to the numbers 1 and 2 by an explicit switch and returns 0 for the
 * rest.
 */
#include "common/pb/noise.h"

namespace pb {

quarn::NoiseInfo Convert(const NoiseInfo* info) {
  quarn::NoiseInfo out;
  if (info == nullptr) return out;
  out.PublicKey = info->PublicKey;
  switch (info->Proto) {
    case NoiseProtocol_NOISE_IK_25519_CHACHAPOLY_BLAKE2B:
      out.Proto = 1;
      break;
    case NoiseProtocol_NOISE_IK_25519_AESGCM_BLAKE2B:
      out.Proto = 2;
      break;
    default:
      out.Proto = 0;
  }
  return out;
}

}  // namespace pb
