/*
 * Copies repair jobs field by field between the fixed record and the protocol message. Both
 * directions treat time alike through toTime and fromTime, where 0 in the record stands for an
 * absent timestamp. The reserved bytes of the record are not carried over.
 */
#include "satellite/workq/convert.h"

#include <fmt/format.h>

#include "common/uuid/uuid.h"

namespace workq {
namespace {

// The clamp keeps huge values from turning negative: UINT64_MAX cast directly would become one
// second before the epoch.
std::optional<timeutil::Time> toTime(uint64_t seconds) {
  if (seconds == 0) return std::nullopt;
  const uint64_t s = seconds > static_cast<uint64_t>(INT64_MAX) ? static_cast<uint64_t>(INT64_MAX) : seconds;
  return timeutil::Time::Unix(static_cast<int64_t>(s), 0);
}

// Fractions of a second are lost, so 1.9 s gives 1. A negative count is mapped to 0 because the
// cast would make it a huge unsigned number.
uint64_t fromTime(const std::optional<timeutil::Time>& t) {
  if (!t) return 0;
  const int64_t s = t->Unix();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

std::string hexOf(const std::vector<uint8_t>& b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

void ConvertJobToProtobufInto(const RepairJob& job, internalpb::RepairJob& out) {
  const auto& id = job.ID.StreamID.Array();
  out.StreamId.assign(id.begin(), id.end());
  out.Position = job.ID.Position;
  out.Health = job.Health;
  out.InsertedAt = toTime(job.InsertedAt);
  // The absent case is chosen here because LastAttemptedAtTime returns the zero time for 0, which
  // would be sent as a real timestamp.
  out.LastAttemptedAt = job.LastAttemptedAt == 0 ? std::nullopt : std::optional(job.LastAttemptedAtTime());
  out.UpdatedAt = toTime(job.UpdatedAt);
  out.NumAttempts = job.NumAttempts;
  out.Placement = job.Placement;
  out.NumNormalizedHealthy = job.NumNormalizedHealthy;
  out.NumNormalizedRetrievable = job.NumNormalizedRetrievable;
  out.NumOutOfPlacement = job.NumOutOfPlacement;
}

std::unique_ptr<internalpb::RepairJob> ConvertJobToProtobuf(const RepairJob& job) {
  auto out = std::make_unique<internalpb::RepairJob>();
  ConvertJobToProtobufInto(job, *out);
  return out;
}

errs::Result<RepairJob> ConvertJobFromProtobuf(const internalpb::RepairJob& msg) {
  auto id = uuid::FromBytes(msg.StreamId);
  if (!id) {
    // The cause travels along with the text, so callers can still match the original error.
    return errs::Unexpected(errs::WithCause(fmt::format("invalid stream id {}: {}", hexOf(msg.StreamId), id.error()),
                                            id.error()));
  }
  RepairJob job;
  job.ID.StreamID = *id;
  job.ID.Position = msg.Position;
  job.Health = msg.Health;
  // The casts keep the low 16 bits without an error: placement 65537 becomes 1, while -1 in a
  // signed count stays -1.
  job.NumAttempts = static_cast<uint16_t>(msg.NumAttempts);
  job.Placement = static_cast<uint16_t>(msg.Placement);
  job.NumNormalizedHealthy = static_cast<int16_t>(msg.NumNormalizedHealthy);
  job.NumNormalizedRetrievable = static_cast<int16_t>(msg.NumNormalizedRetrievable);
  job.NumOutOfPlacement = static_cast<int16_t>(msg.NumOutOfPlacement);
  job.InsertedAt = fromTime(msg.InsertedAt);
  job.LastAttemptedAt = fromTime(msg.LastAttemptedAt);
  job.UpdatedAt = fromTime(msg.UpdatedAt);
  return job;
}

}  // namespace workq
