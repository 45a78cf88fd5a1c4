// Conversions between the queue's 72-byte job record and the protocol message of the same name.
// The server converts every job that enters or leaves it with these; the administration tool uses
// them on the client side.
#pragma once

#include <memory>

#include "platform/errs/errs.h"
#include "satellite/internalpb/workqueue.pb.h"
#include "satellite/workq/job.h"

namespace workq {

// The message for `job`; unset times (0) become absent timestamps. Never fails.
std::unique_ptr<internalpb::RepairJob> ConvertJobToProtobuf(const RepairJob& job);
// Fills `out` in place (for lists of messages that are built without an allocation per job).
void ConvertJobToProtobufInto(const RepairJob& job, internalpb::RepairJob& out);

// The record for `msg`: the stream ID must be 16 bytes ("invalid stream id %x: %w"); counts are
// cut to 16 bits; times at or before the epoch, and absent ones, become 0. On failure the
// error is returned and no record.
errs::Result<RepairJob> ConvertJobFromProtobuf(const internalpb::RepairJob& msg);

}  // namespace workq
