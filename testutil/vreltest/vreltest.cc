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
  m->data.assign(data.begin(), data.end());
  return {};
}

errs::Error BytesEncoding::MarshalAppend(std::vector<uint8_t>& buf, const vrel::Message& msg) const {
  auto* m = dynamic_cast<const BytesMessage*>(&msg);
  if (m == nullptr) return errs::New("not a bytes message");
  buf.insert(buf.end(), m->data.begin(), m->data.end());
  return {};
}

const BytesEncoding& Bytes() {
  static const BytesEncoding enc;
  return enc;
}

errs::Result<size_t> RecordingSink::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  ++writes_;
  out_.insert(out_.end(), data.begin(), data.end());
  return data.size();
}

std::vector<vrelwire::Frame> RecordingSink::Frames() {
  std::lock_guard lock(mu_);
  std::vector<vrelwire::Frame> frames;
  keep_.clear();
  std::span<const uint8_t> rest(out_);
  for (;;) {
    auto fr = vrelwire::ParseFrame(rest);
    if (!fr.complete) break;
    keep_.emplace_back(fr.frame.Data.begin(), fr.frame.Data.end());
    frames.push_back(fr.frame);
    rest = fr.rest;
  }
  for (size_t i = 0; i < frames.size(); ++i) frames[i].Data = keep_[i];
  return frames;
}

int RecordingSink::Writes() {
  std::lock_guard lock(mu_);
  return writes_;
}

void RecordingSink::Clear() {
  std::lock_guard lock(mu_);
  out_.clear();
  writes_ = 0;
}

}  // namespace vreltest
