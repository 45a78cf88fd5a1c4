/*
 * Sends each line to a replaceable function, or to standard error while none is set.
 */
#include "platform/stdlog/stdlog.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace stdlog {
namespace {

std::mutex mu;
std::shared_ptr<std::function<void(std::string_view)>>& Out() {
  // Allocated once and never destroyed, so logging still works during static destruction.
  static auto* out = new std::shared_ptr<std::function<void(std::string_view)>>();
  return *out;
}

}  // namespace

void Print(std::string_view line) {
  std::shared_ptr<std::function<void(std::string_view)>> fn;
  {
    std::lock_guard lock(mu);
    // Copying the pointer lets the call run without the lock: fn may itself log, and stays alive
    // if replaced meanwhile.
    fn = Out();
  }
  if (fn) {
    (*fn)(line);
  } else {
    fmt::print(stderr, "{}\n", line);
  }
}

void SetOutput(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(mu);
  Out() = fn ? std::make_shared<std::function<void(std::string_view)>>(std::move(fn)) : nullptr;
}

}  // namespace stdlog
