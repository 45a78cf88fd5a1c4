// Starting threads without exceptions.
//
// A thread that cannot be had (no memory or address space for its stack, the thread limit) must be
// an error of the work that needed it, never the end of the process: std::thread reports it by
// throwing, so every thread started on behalf of a peer goes through Start.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/errs/errs.h"

namespace threads {

// The class of every "cannot start thread" error.
inline const errs::Class kError("cannot start thread");

// The error for a refused thread, from the system's error code.
errs::Error Refused(const std::error_code& code);

// Starts a thread that runs fn. On failure fn is dropped, not run.
template <class Fn>
[[nodiscard]] errs::Result<std::thread> Start(Fn&& fn) {
  try {
    return std::thread(std::forward<Fn>(fn));
  } catch (const std::system_error& e) {
    return errs::Unexpected(Refused(e.code()));
  } catch (const std::bad_alloc&) {
    return errs::Unexpected(Refused(std::make_error_code(std::errc::not_enough_memory)));
  }
}

}  // namespace threads
