// The event destination factory of the server: builds the chain that the destination text
// describes, attaches it to the event registry and runs it in a telemetry task.
#pragma once

#include <string>

#include "occurlog/occurlog.h"
#include "platform/context/context.h"
#include "platform/logger/logger.h"

namespace occurlogbq {

// The application name and instance are unused: the destination text carries the name.
void BQDestination(const context::Context& ctx, const logger::Logger& log, const std::string& text,
                   occurlog::Registry& registry, const std::string& app, const std::string& instance);

}  // namespace occurlogbq
