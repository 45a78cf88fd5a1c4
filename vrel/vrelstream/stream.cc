/*
 * Each error is a function-local static built from vrel::kError on the first call, so later calls
 * return a reference to the same object and concurrent first calls still build it once.
 */
#include "vrel/vrelstream/stream.h"

#include "vrel/vrel.h"

namespace vrelstream {

const errs::Error& ErrSendClosed() {
  static const errs::Error e = vrel::kError.New("send closed");
  return e;
}
const errs::Error& ErrSendingError() {
  static const errs::Error e = vrel::kError.New("stream terminated by sending error");
  return e;
}
const errs::Error& ErrSendingClose() {
  static const errs::Error e = vrel::kError.New("stream terminated by sending close");
  return e;
}
const errs::Error& ErrBothClosed() {
  static const errs::Error e = vrel::kError.New("stream terminated by both issuing close send");
  return e;
}

}  // namespace vrelstream
