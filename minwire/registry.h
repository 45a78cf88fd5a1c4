// The process-wide registries of message types (by full protobuf name) and of compressed schema
// descriptors (by file name), filled at start-up by the message packages. Nothing in the system
// looks them up on its own; they exist for tools and reflection-style uses.
//
// Thread safety: both registries are guarded by one internal mutex.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "minwire/proto.h"

namespace minwire {

using MessageFactory = std::unique_ptr<ProtoMessage> (*)();

// Enters a message type. A name already present is refused: the first type stays, and
// "proto: duplicate proto type registered: <name>" goes to standard error. Returns whether
// the type was entered.
bool RegisterType(std::string_view full_name, MessageFactory factory);
// Enters a file's gzip-compressed FileDescriptorProto; the bytes must live for the process.
void RegisterFile(std::string_view file_name, Span gz_descriptor);

MessageFactory FindType(std::string_view full_name);
std::optional<Span> FindFile(std::string_view file_name);
// The registered type names in registration order.
std::vector<std::string> RegisteredTypes();

}  // namespace minwire
