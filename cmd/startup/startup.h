// The programs' start-up lists: the package start-ups each program runs, in order, before it
// parses anything. Static libraries may drop static initialisers, so every package the
// programs carry has an explicit Init, and this is the one place that calls them.
//
// Run executes in the start-up task only, before any other thread starts.
#pragma once

#include <span>
#include <string_view>

namespace startup {

struct Step {
  std::string_view package;  // the package's path in the tree
  void (*init)();
};

// Every package workq carries, in package order.
std::span<const Step> Workq();
// The subset workqtool carries.
std::span<const Step> Workqtool();

// Runs each step in order.
void Run(std::span<const Step> steps);

}  // namespace startup
