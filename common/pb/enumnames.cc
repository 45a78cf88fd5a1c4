/*
 * Holds constant tables that pair enum numbers with their names, and hands them out as one span of
 * spans. The outer array refers to the tables without copying them; all have static storage, so
 * the returned view stays valid for the whole run. The view carries no enum names, so a caller can
 * tell the tables apart only by position or content.
 */
#include "common/pb/enumnames.h"

#include <array>

namespace pb {
namespace {

constexpr EnumValueName kHashFailure[] = {{0, "ZERO_HASH"}, {1, "HASH_MISMATCH"}, {2, "READ_FAILURE"}};
constexpr EnumValueName kNodeFeatures[] = {
    {0, "NO_FEATURES"}, {1, "TCP_FASTOPEN_ENABLED"}, {2, "HASHSTORE_FOR_NEW"}, {4, "HASHSTORE_MEMTBL"}};
// Numbers may have gaps: here UNKNOWN is entry 3 but number 10, so a lookup must compare the
// number field, not index by it.
constexpr EnumValueName kAuditError[] = {
    {0, "NOT_FOUND"}, {1, "STORAGE_NODE_UNAVAILABLE"}, {2, "HASH_VERIFICATION"}, {10, "UNKNOWN"}};
constexpr EnumValueName kExitFailure[] = {
    {0, "VERIFICATION_FAILED"}, {1, "INACTIVE_TIMEFRAME_EXCEEDED"}, {2, "OVERALL_FAILURE_PERCENTAGE_EXCEEDED"}};
constexpr EnumValueName kCursorDirection[] = {{0, "UNSET"}, {1, "FORWARD"}, {2, "AFTER"}};
constexpr EnumValueName kStatus[] = {
    {0, "INTERNAL_ERROR"}, {1, "UNAUTHORIZED"}, {2, "NOT_FOUND"}, {3, "OK"}, {4, "LOCKED"}};
constexpr EnumValueName kCompression[] = {{0, "NONE"}, {1, "ZSTD"}};
constexpr EnumValueName kNodeType[] = {{0, "INVALID"}, {2, "STORAGE"}};
constexpr EnumValueName kTransport[] = {{0, "TCP_TLS_RPC"}, {1, "QUIC_RPC"}, {2, "TCP_NOISE_RPC"}};
constexpr EnumValueName kFeatures[] = {{0, "NO_FEATURES"}, {1, "TCP_FASTOPEN_ENABLED"}};
constexpr EnumValueName kAcceptance[] = {{0, "ACCEPTED"}, {1, "REJECTED"}};
constexpr EnumValueName kStorageMethod[] = {
    {0, "STORAGE_METHOD_UNSPECIFIED"}, {1, "STORAGE_METHOD_PIECESTORE"}, {2, "STORAGE_METHOD_HASHSTORE"}};
constexpr EnumValueName kFormatVersion[] = {{0, "FORMAT_V0"}, {1, "FORMAT_V1"}};
constexpr EnumValueName kSegmentType[] = {{0, "INLINE"}, {1, "REMOTE"}};

// The size must match the list: a larger one would compile and leave empty spans at the end, a
// smaller one would not compile.
constexpr std::array<std::span<const EnumValueName>, 14> kTables = {
    kHashFailure, kNodeFeatures, kAuditError,   kExitFailure, kCursorDirection, kStatus,         kCompression,
    kNodeType,    kTransport,    kFeatures,     kAcceptance,  kStorageMethod,   kFormatVersion,  kSegmentType,
};

}  // namespace

std::span<const std::span<const EnumValueName>> OtherEnumTables() { return kTables; }

}  // namespace pb
