// Experiment names: a client may send the invoke metadata key "experiment"; the server-side
// handler copies its value into the call's context, where endpoints can read it.
//
// Handler keeps no state between calls and may run on many connection threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "vrel/vrel.h"

namespace experiment {

// The experiment name stored in ctx, if any.
std::optional<std::string> Get(const context::Context& ctx);
// A child context carrying the experiment name.
context::Context With(const context::Context& ctx, std::string name);

// Wraps the next handler; `next` must outlive it.
class Handler : public vrel::Handler {
 public:
  explicit Handler(vrel::Handler& next) : handler_(next) {}
  errs::Error HandleRPC(vrel::Stream& stream, std::string_view rpc) override;

 private:
  vrel::Handler& handler_;
};

}  // namespace experiment
