// RPC status codes of the network, their names, named status errors that carry a code across
// the RPC boundary, and Code, which maps any error to a status code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errs/errs.h"

namespace rpcstatus {

enum StatusCode : uint64_t {
  Unknown = 0,
  OK = 1,
  Canceled = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
  MethodNotAllowed = 17,

  // Object-store interface codes; named here, produced by nothing in these programs.
  ObjectLockEndpointsDisabled = 10000,
  ObjectLockDisabledForProject,
  ObjectLockInvalidBucketState,
  ObjectLockBucketRetentionConfigurationMissing,
  ObjectLockObjectRetentionConfigurationMissing,
  ObjectLockObjectProtected,
  ObjectLockInvalidObjectState,
  ObjectLockInvalidBucketRetentionConfiguration,
  ObjectLockUploadWithTTL,
  ObjectLockUploadWithTTLAPIKey,
  ObjectLockUploadWithTTLAndDefaultRetention,
  ObjectLockUploadWithTTLAPIKeyAndDefaultRetention,
  PlacementInvalidValue,  // 10012
  PlacementConflictingValues,
  BucketNameMissing,
  BucketNameInvalid,
  ObjectKeyMissing,
  ObjectKeyTooLong,
  ObjectVersionInvalid,
  BucketNotFound,  // 10019
  DeleteObjectsNoItems,
  DeleteObjectsTooManyItems,
  TooManyTags,
  TagKeyInvalid,
  TagKeyDuplicate,
  TagValueInvalid,
  TagsNotFound,  // 10026
  ChecksumsUnsupported,
  ChecksumAlgorithmInvalid,
  ChecksumTypeUnexpected,
  ChecksumMissing,
  ChecksumUnexpected,
  ObjectMetadataMissing,  // 10032
  ObjectMetadataIncludesInvalid,
  InsufficientObjectMetadataIncludes,
  StreamIDInvalid,
  MetadataTooLarge,  // 10036
};

// The code's name, or "StatusCode(<n>)" for a number without one.
std::string String(StatusCode code);

// OK for no error; Canceled or DeadlineExceeded when the error is or wraps (through causes
// and joined members) the context's cancellation or deadline error; otherwise the code found
// by vrelerr::Code (Unknown when none).
StatusCode Code(const errs::Error& err);

// A named status error over the first class error on err's chain (or err wrapped in an
// unnamed class when there is none): its text is that class error's text. No error gives none.
errs::Error NamedWrap(std::string_view name, StatusCode code, errs::Error err);
// A named status error whose text is the message.
errs::Error NamedError(std::string_view name, StatusCode code, std::string message);
// NamedError with the empty name.
errs::Error Error(StatusCode code, std::string message);

// The name of a named status error and whether it is not empty.
std::pair<std::string_view, bool> Name(const errs::Error& err);

}  // namespace rpcstatus

template <>
struct fmt::formatter<rpcstatus::StatusCode> : fmt::formatter<std::string_view> {
  auto format(rpcstatus::StatusCode code, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rpcstatus::String(code), ctx);
  }
};
