// Options of a vrel connection: the protocol Machine of either side.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "platform/errs/errs.h"
#include "vrel/vrelstats/stats.h"
#include "vrel/vrelstream/stream.h"
#include "vrel/vrelwire/wire.h"

namespace vrelmanager {

inline const errs::Class kManagerClosed("manager closed");

struct InternalOptions {
  // The byte counters of an rpc name, for each new stream; unset: no counters.
  std::function<vrelstats::Stats*(std::string_view rpc)> statsCB;
};

struct Options {
  // Flush threshold of the frame writer; 0 means 4096.
  int WriterBufferSize = 0;
  vrelwire::ReaderOptions Reader;
  vrelstream::Options Stream;
  // Cancel streams by sending Cancel and keeping the connection, where possible.
  bool SoftCancel = false;
  // How long a soft cancel may retry; 0 or less: one attempt.
  std::chrono::nanoseconds SoftCancelGrace{0};
  // How long a server acceptance waits for an invocation; 0 or less: no limit.
  std::chrono::nanoseconds InactivityTimeout{0};
  InternalOptions Internal;
};

// True when err is, or wraps, a connection reset.
bool IsConnectionReset(const errs::Error& err);
// err wrapped in the class "closed" when it is a connection reset; otherwise err.
errs::Error ClosedIfReset(const errs::Error& err);

}  // namespace vrelmanager
