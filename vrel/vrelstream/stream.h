// The settings of a vrel stream and the errors of its state table.
//
// A stream's state lives in the protocol machine (vrel/vrelmanager/machine.h), which the loop
// server and the client connection drive; these are the per-stream options it applies and the
// error values its operations return.
#pragma once

#include "platform/errs/errs.h"

namespace vrelstream {

struct Options {
  // Largest frame data; 0 means 65536, negative means one frame per packet.
  int SplitSize = 0;
  // MsgSend leaves its frames in the writer until the next flush.
  bool ManualFlush = false;
  // A marshalled message this large or larger is not kept as the reusable buffer; 0: always kept.
  int MaximumBufferSize = 0;
};

// Error values of the package (class "vrel").
const errs::Error& ErrSendClosed();
const errs::Error& ErrSendingError();
const errs::Error& ErrSendingClose();
const errs::Error& ErrBothClosed();

}  // namespace vrelstream
