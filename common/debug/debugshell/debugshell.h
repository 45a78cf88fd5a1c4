// The inspection shell of the debug port: a line-oriented session over named live values.
//
// A session reads one command per line and answers each, followed by the prompt "> ":
//   help          the commands
//   vars          the names of the environment, sorted
//   print NAME    the value's current text (a bare NAME does the same)
//   exit, quit    ends the session
// Values are functions giving their current text, read when asked. The process-wide table
// (Set, Apply) is guarded by its own mutex; nothing in this system adds to it.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/context/context.h"
#include "platform/net/stream.h"

namespace debugshell {

using Value = std::function<std::string()>;
using Env = std::map<std::string, Value, std::less<>>;

// Adds or replaces a value of the process-wide table.
void Set(std::string name, Value value);
// Copies every value of the process-wide table into env.
void Apply(Env& env);

// Serves one session on conn until the peer ends it, sends a line longer than 4096 bytes, or
// ctx ends (which closes conn). The caller owns conn and closes it afterwards.
void Serve(const context::Context& ctx, net::Conn& conn, const Env& env);

}  // namespace debugshell
