/*
 * Makes one Zstandard decoder, an error value and a metrics scope on the first call of Init or
 * Decoder; later calls get the same decoder.
 */
#include "fetchlane/private/metaclient/metaclient.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"

namespace metaclient {
namespace {

// Makes the decoder; start-up stops when it cannot be made.
ZSTD_DCtx* NewDecoder() {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  // The parameter is a base-2 logarithm: 64 MiB is 2^26, whose bit width is 27, so 26 is set.
  // Without a decoder rc stays 0.
  const size_t rc = d ? ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, std::bit_width(kDecoderMaxMemory) - 1)
                      : size_t{0};
  if (!d || ZSTD_isError(rc)) {
    std::fprintf(stderr, "zstd: %s\n", d ? ZSTD_getErrorName(rc) : "cannot create a decoder");
    std::exit(1);
  }
  return d;
}

struct State {
  errs::Error invalid_response = errs::New("invalid response type");
  metrics::Scope& scope = metrics::Default().ScopeNamed("fetchlane/private/metaclient");
  ZSTD_DCtx* decoder = NewDecoder();
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

ZSTD_DCtx* Decoder() { return Get().decoder; }
void Init() { Get(); }

}  // namespace metaclient
