// Invoke metadata: string pairs a client attaches to a call.
//
// The client keeps them in its call context and sends them as the InvokeMetadata packet before
// the Invoke; the server decodes them into the new stream's context. The payload is the protobuf
// form of a map<string, string> field 1: entries 0x0A len { 0x0A keylen key 0x12 vallen val }.
//
// A context's map is shared by every context derived from it and is not guarded: pairs are
// added while one call context is being built, before the call starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace vrelmetadata {

using Metadata = std::map<std::string, std::string, std::less<>>;

// The pairs of a payload; an empty payload gives an empty map. Malformed input fails with
// "invalid data" (or the varint error for a varint above 10 bytes).
errs::Result<Metadata> Decode(std::span<const uint8_t> data);
// Appends one entry; both fields always present.
void AppendEntry(std::vector<uint8_t>& buf, std::string_view key, std::string_view value);
// The payload of all pairs, in map order.
std::vector<uint8_t> Encode(const Metadata& md);

// Adds a pair: into the context's own map when it has one (same context returned), else into a
// new map carried by a new child context.
context::Context Add(const context::Context& ctx, std::string key, std::string value);
// The context's map, or null.
const Metadata* Get(const context::Context& ctx);

}  // namespace vrelmetadata
