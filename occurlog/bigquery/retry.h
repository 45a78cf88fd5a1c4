// Bounded retries with back-off for the client's HTTP calls.
#pragma once

#include <chrono>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/httpc/httpc.h"

namespace bigquery {

// Worth another try: the service is busy or failed, or no answer came.
inline bool Retryable(long status) { return status == 429 || status >= 500; }

// Calls `once` up to `attempts` times while it fails in transport or answers a retryable status,
// pausing `backoff`, then twice that, and so on; the context's end stops the waiting. The last
// outcome is returned as it is.
template <class F>
errs::Result<httpc::Response> Retried(const context::Context& ctx, int attempts, std::chrono::milliseconds backoff,
                                      F&& once) {
  errs::Result<httpc::Response> r = once();
  for (int i = 1; i < attempts; i++) {
    if (r && !Retryable(r->status)) break;
    if (ctx.Done() || ctx.WaitFor(backoff)) break;
    backoff *= 2;
    r = once();
  }
  return r;
}

}  // namespace bigquery
