// The link-time build stamps of workq, when the build supplies them (cmake
// -DQUARN_STAMP_VERSION=1.2.3 and friends). The header's declarations give the definitions
// external linkage, so the version package sees them.
#include "common/version/version.h"

extern "C" {
#ifdef QUARN_STAMP_VERSION
const char* const quarn_stamp_version = QUARN_STAMP_VERSION;
#endif
#ifdef QUARN_STAMP_COMMIT_HASH
const char* const quarn_stamp_commit_hash = QUARN_STAMP_COMMIT_HASH;
#endif
#ifdef QUARN_STAMP_BUILD_TIME
const char* const quarn_stamp_build_time = QUARN_STAMP_BUILD_TIME;
#endif
#ifdef QUARN_STAMP_RELEASE
const char* const quarn_stamp_release = QUARN_STAMP_RELEASE;
#endif
}
