// The programs' start-up lists: the package start-ups each program runs, in order, before it
// parses anything. Static libraries may drop static initialisers, so every package the
// programs carry has an explicit Init, and this is the one place that calls them.
//
// Run executes in the start-up task only, before any other thread starts.
#pragma once

#include <span>
#include <string_view>

#include "platform/errs/errs.h"

namespace startup {

// Scopes a step makes in the package's name, beside or instead of its Init.
enum Scopes : unsigned { kNone = 0, kMetrics = 1, kEvents = 2, kMetricsAndEvents = 3 };

struct Step {
  std::string_view package;  // the package's path in the tree
  void (*init)();            // may be null for a package that only has scopes
  Scopes scopes = kNone;
  errs::Error (*checked_init)() = nullptr;  // a start-up that can fail, such as a driver registration
};

// Every package workq carries, in package order.
std::span<const Step> Workq();
// The subset workqtool carries.
std::span<const Step> Workqtool();

// Runs each step in order; the first step that fails ends the run with its error, and the
// program ends with it.
[[nodiscard]] errs::Error Run(std::span<const Step> steps);

}  // namespace startup
