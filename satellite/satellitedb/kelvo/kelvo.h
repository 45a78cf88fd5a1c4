// The error types of the satellite database's generated access code, its error class, and the
// two hooks that code calls: the error wrapper and the retry test.
//
// Init sets the hooks once at start-up, before other tasks run; afterwards they are only read.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"

namespace kelvo {

// The class of the satellite database's errors ("satellitedb").
extern const errs::Class kErrSatellitedb;

using ErrorCode = int;

// A failure of the generated code: the driver's error and what kind of failure it was.
struct Error {
  errs::Error Err;
  ErrorCode Code = 0;
  std::string Driver;
  std::string Constraint;  // the violated constraint, when there is one
  std::string QuerySuffix;

  // The text of Err; the error value keeps Err as its cause (Unwrap and Cause).
  errs::Error AsError() const { return errs::WithCause(Err.Text(), Err); }
  errs::Error Unwrap() const { return Err; }
  errs::Error Cause() const { return Err; }
};

// A violated constraint: "violates constraint %q: %v", keeping err as its cause.
struct constraintError {
  std::string constraint;
  errs::Error err;

  errs::Error AsError() const;
  errs::Error Unwrap() const { return err; }
  errs::Error Cause() const { return err; }
};

struct Hooks {
  // Before Init: the Error itself as the error.
  std::function<errs::Error(const Error&)> WrapErr = [](const Error& e) { return e.AsError(); };
  std::function<bool(std::string_view driver, const errs::Error& err)> ShouldRetry =
      [](std::string_view, const errs::Error&) { return false; };
};
// The hooks the generated code calls.
const Hooks& GetHooks();

// Creates the metrics scope and sets both hooks. Later calls do nothing more.
void Init();

// The package's metrics scope ("satellite/satellitedb/kelvo").
metrics::Scope& Mon();

}  // namespace kelvo
