// The process's plain line log, for libraries below the structured logger. Lines go to standard
// error until a program frame routes them elsewhere (SetOutput). Thread-safe.
#pragma once

#include <functional>
#include <string_view>

namespace stdlog {

void Print(std::string_view line);
// fn receives every later line; nullptr restores standard error.
void SetOutput(std::function<void(std::string_view)> fn);

}  // namespace stdlog
