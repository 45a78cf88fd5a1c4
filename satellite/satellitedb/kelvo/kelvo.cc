/*
 * Implements the error wrapper and retry test, and installs them in one process-wide Hooks object.
 * GetHooks gives read access to that object, so callers see the defaults until Init replaces them.
 */
#include "satellite/satellitedb/kelvo/kelvo.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/strfmt/strfmt.h"
#include "shared/dbutil/retrydb/retrydb.h"

namespace kelvo {

const errs::Class kErrSatellitedb("satellitedb");

namespace {

Hooks& MutableHooks() {
  static Hooks* hooks = new Hooks();  // read until the process ends
  return *hooks;
}

// Code 5 names the constraint: for constraint x the text becomes satellitedb: violates constraint
// "x": followed by the driver's text. Code 2 gets no class, so kErrSatellitedb.Has does not match
// because of this wrapper.
errs::Error WrapErr(const Error& e) {
  switch (e.Code) {
    case 2:  // the driver's error as it is
      return e.Err;
    case 5:
      return kErrSatellitedb.Wrap(constraintError{e.Constraint, e.Err}.AsError());
    default:
      return kErrSatellitedb.Wrap(e.AsError());
  }
}

}  // namespace

errs::Error constraintError::AsError() const {
  return errs::WithCause(fmt::format("violates constraint {}: {}", strfmt::Quote(constraint), err.Text()), err);
}

const Hooks& GetHooks() { return MutableHooks(); }

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/satellitedb/kelvo");
  return scope;
}

void Init() {
  static std::once_flag once;
  // call_once orders callers of Init among themselves, but not against threads reading the hooks
  // through GetHooks.
  std::call_once(once, [] {
    (void)Mon();
    Hooks& h = MutableHooks();
    h.WrapErr = WrapErr;
    h.ShouldRetry = [](std::string_view, const errs::Error& err) { return retrydb::shouldRetry(err, false); };
  });
}

}  // namespace kelvo
