/*
 * Converts string pairs to and from protobuf wire bytes by hand, and carries them in a context.
 * Decode peels entries off the payload with ReadField, whose unread remainder is where the next
 * read starts. Add and Get find the same map through the address of one file-local constant.
 */
#include "vrel/vrelmetadata/metadata.h"

#include "vrel/vrelwire/wire.h"

namespace vrelmetadata {

namespace {
// Only the address identifies the context value; the number stored here is not read.
const int kMetadataKey = 0;

errs::Error Invalid() { return errs::New("invalid data"); }

// Both spans view the caller's bytes, so they are valid only as long as that buffer; Decode copies
// them into strings.
struct Field {
  std::span<const uint8_t> value;
  std::span<const uint8_t> rest;
};

// Reads one length-delimited field with the given tag byte.
errs::Result<Field> ReadField(std::span<const uint8_t> data, uint8_t tag) {
  if (data.empty() || data[0] != tag) return errs::Unexpected(Invalid());
  auto vr = vrelwire::ReadVarint(data.subspan(1));
  if (vr.err) return errs::Unexpected(vr.err);
  // The length must be checked before subspan, whose behaviour is undefined past the end. A length
  // of 2 with one byte left fails here.
  if (!vr.complete || vr.value > vr.rest.size()) return errs::Unexpected(Invalid());
  return Field{vr.rest.subspan(0, vr.value), vr.rest.subspan(vr.value)};
}
}  // namespace

errs::Result<Metadata> Decode(std::span<const uint8_t> data) {
  Metadata md;
  while (!data.empty()) {
    auto entry = ReadField(data, 0x0A);
    if (!entry) return errs::Unexpected(entry.error());
    data = entry->rest;
    auto key = ReadField(entry->value, 0x0A);
    if (!key) return errs::Unexpected(key.error());
    if (key->rest.empty()) return errs::Unexpected(Invalid());
    auto value = ReadField(key->rest, 0x12);
    if (!value) return errs::Unexpected(value.error());
    // Bytes after the value fail the whole payload; extra fields are not skipped.
    if (!value->rest.empty()) return errs::Unexpected(Invalid());
    // A repeated key keeps its last value.
    md.insert_or_assign(std::string(key->value.begin(), key->value.end()),
                        std::string(value->value.begin(), value->value.end()));
  }
  return md;
}

void AppendEntry(std::vector<uint8_t>& buf, std::string_view key, std::string_view value) {
  // The entry length precedes its body, so it is computed first: "k" and "val" give 1+1+1 + 1+1+3
  // = 8.
  size_t inner = 1 + vrelwire::VarintSize(key.size()) + key.size() + 1 + vrelwire::VarintSize(value.size()) + value.size();
  buf.push_back(0x0A);
  vrelwire::AppendVarint(buf, inner);
  buf.push_back(0x0A);
  vrelwire::AppendVarint(buf, key.size());
  buf.insert(buf.end(), key.begin(), key.end());
  buf.push_back(0x12);
  vrelwire::AppendVarint(buf, value.size());
  buf.insert(buf.end(), value.begin(), value.end());
}

std::vector<uint8_t> Encode(const Metadata& md) {
  std::vector<uint8_t> buf;
  for (const auto& [k, v] : md) AppendEntry(buf, k, v);
  return buf;
}

context::Context Add(const context::Context& ctx, std::string key, std::string value) {
  // The stored shared_ptr is changed through, not replaced, so every context holding this map sees
  // the new pair.
  if (auto* existing = ctx.ValueAs<std::shared_ptr<Metadata>>(&kMetadataKey)) {
    (**existing)[std::move(key)] = std::move(value);
    return ctx;
  }
  auto md = std::make_shared<Metadata>();
  (*md)[std::move(key)] = std::move(value);
  return context::WithValue(ctx, &kMetadataKey, std::move(md));
}

const Metadata* Get(const context::Context& ctx) {
  auto* md = ctx.ValueAs<std::shared_ptr<Metadata>>(&kMetadataKey);
  return md ? md->get() : nullptr;
}

}  // namespace vrelmetadata
