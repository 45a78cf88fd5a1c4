/*
 * Turns status codes into names by table lookup, maps errors to codes, and builds errors that
 * carry a code and a name. The builders all end in NamedWrap, which attaches both to a class
 * error. Code reads the number back through vrelerr::Code, unless a context error is found first.
 */
#include "common/rpc/rpcstatus/rpcstatus.h"

#include "platform/context/context.h"
#include "vrel/vrelerr/vrelerr.h"

namespace rpcstatus {
namespace {

// Indexed by the code itself, so the order must follow the enum: entry 5 is NotFound.
constexpr std::string_view kBaseNames[] = {
    "Unknown",          "OK",       "Canceled",          "InvalidArgument",    "DeadlineExceeded",
    "NotFound",         "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",          "OutOfRange", "Unimplemented",    "Internal",           "Unavailable",
    "DataLoss",         "Unauthenticated", "MethodNotAllowed",
};

// Indexed by code minus 10000: BucketNotFound, 10019, is entry 19.
constexpr std::string_view kObjectNames[] = {
    "ObjectLockEndpointsDisabled",
    "ObjectLockDisabledForProject",
    "ObjectLockInvalidBucketState",
    "ObjectLockBucketRetentionConfigurationMissing",
    "ObjectLockObjectRetentionConfigurationMissing",
    "ObjectLockObjectProtected",
    "ObjectLockInvalidObjectState",
    "ObjectLockInvalidBucketRetentionConfiguration",
    "ObjectLockUploadWithTTL",
    "ObjectLockUploadWithTTLAPIKey",
    "ObjectLockUploadWithTTLAndDefaultRetention",
    "ObjectLockUploadWithTTLAPIKeyAndDefaultRetention",
    "PlacementInvalidValue",
    "PlacementConflictingValues",
    "BucketNameMissing",
    "BucketNameInvalid",
    "ObjectKeyMissing",
    "ObjectKeyTooLong",
    "ObjectVersionInvalid",
    "BucketNotFound",
    "DeleteObjectsNoItems",
    "DeleteObjectsTooManyItems",
    "TooManyTags",
    "TagKeyInvalid",
    "TagKeyDuplicate",
    "TagValueInvalid",
    "TagsNotFound",
    "ChecksumsUnsupported",
    "ChecksumAlgorithmInvalid",
    "ChecksumTypeUnexpected",
    "ChecksumMissing",
    "ChecksumUnexpected",
    "ObjectMetadataMissing",
    "ObjectMetadataIncludesInvalid",
    "InsufficientObjectMetadataIncludes",
    "StreamIDInvalid",
    "MetadataTooLarge",
};
// These catch a missing or extra name (17 + 1 = 18, 10036 - 10000 + 1 = 37), but not two names
// swapped.
static_assert(std::size(kBaseNames) == MethodNotAllowed + 1);
static_assert(std::size(kObjectNames) == MetadataTooLarge - ObjectLockEndpointsDisabled + 1);

// Class errors made here when the wrapped error carries no class; no name of their own.
const errs::Class kUnnamed("");

// Bounds the walk in NamedWrap; a class error deeper than this counts as absent.
constexpr int kMaxChainWalk = 100;

}  // namespace

std::string String(StatusCode code) {
  if (code < std::size(kBaseNames)) return std::string(kBaseNames[code]);
  if (code >= ObjectLockEndpointsDisabled && code <= MetadataTooLarge) {
    return std::string(kObjectNames[code - ObjectLockEndpointsDisabled]);
  }
  // The cast is needed: formatting the enum itself would go through its formatter, which calls
  // String again without end.
  return fmt::format("StatusCode({})", static_cast<uint64_t>(code));
}

StatusCode Code(const errs::Error& err) {
  if (!err) return OK;
  // Context errors are tested before the code lookup, so they win over a code attached in front of
  // them.
  if (errs::Is(err, context::Canceled())) return Canceled;
  if (errs::Is(err, context::DeadlineExceeded())) return DeadlineExceeded;
  return static_cast<StatusCode>(vrelerr::Code(err));
}

errs::Error NamedWrap(std::string_view name, StatusCode code, errs::Error err) {
  if (!err) return err;
  errs::Error cls;
  errs::Error cur = err;
  // Starts at err itself and stops at the outermost class error; plain wrappers passed on the way
  // are dropped from the result.
  for (int i = 0; i < kMaxChainWalk && cur; i++) {
    if (cur.GetClass() != nullptr) {
      cls = cur;
      break;
    }
    cur = cur.Cause();
  }
  if (!cls) cls = kUnnamed.Wrap(err);
  return errs::WithNamedCode(std::move(cls), code, std::string(name));
}

errs::Error NamedError(std::string_view name, StatusCode code, std::string message) {
  return NamedWrap(name, code, kUnnamed.New(std::move(message)));
}

errs::Error Error(StatusCode code, std::string message) { return NamedError("", code, std::move(message)); }

std::pair<std::string_view, bool> Name(const errs::Error& err) {
  std::string_view name = err.CodeName();
  return {name, !name.empty()};
}

}  // namespace rpcstatus
