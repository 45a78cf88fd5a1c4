/*
 * Passes a message's bytes through unchanged as its encoded form; the three conversions first
 * narrow the vrel::Message with dynamic_cast and return an error for another type.
 */
#include "testutil/vreltest/vreltest.h"

namespace vreltest {

errs::Result<std::vector<uint8_t>> BytesEncoding::Marshal(const vrel::Message& msg) const {
  auto* m = dynamic_cast<const BytesMessage*>(&msg);
  if (m == nullptr) return errs::Unexpected(errs::New("not a bytes message"));
  return m->data;
}

errs::Error BytesEncoding::Unmarshal(std::span<const uint8_t> data, vrel::Message& msg) const {
  auto* m = dynamic_cast<BytesMessage*>(&msg);
  if (m == nullptr) return errs::New("not a bytes message");
  // Replaces the old contents, so a reused message keeps no stale bytes.
  m->data.assign(data.begin(), data.end());
  return {};
}

errs::Error BytesEncoding::MarshalAppend(std::vector<uint8_t>& buf, const vrel::Message& msg) const {
  auto* m = dynamic_cast<const BytesMessage*>(&msg);
  if (m == nullptr) return errs::New("not a bytes message");
  // Keeps what buf already holds: 4 bytes plus a 3-byte message give 7.
  buf.insert(buf.end(), m->data.begin(), m->data.end());
  return {};
}

const BytesEncoding& Bytes() {
  static const BytesEncoding enc;
  return enc;
}

}  // namespace vreltest
