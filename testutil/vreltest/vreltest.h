// Helpers for tests and benchmarks of the vrel layer: a message of raw bytes with its encoding,
// and a stream that only carries a context.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vrel/vrel.h"
#include "vrel/vrelwire/wire.h"

namespace vreltest {

// A message that is its own bytes.
struct BytesMessage : vrel::Message {
  BytesMessage() = default;
  explicit BytesMessage(std::string s) : data(s.begin(), s.end()) {}
  std::string Text() const { return std::string(data.begin(), data.end()); }
  std::vector<uint8_t> data;
};

class BytesEncoding : public vrel::Encoding {
 public:
  errs::Result<std::vector<uint8_t>> Marshal(const vrel::Message& msg) const override;
  errs::Error Unmarshal(std::span<const uint8_t> data, vrel::Message& msg) const override;
  bool HasMarshalAppend() const override { return true; }
  errs::Error MarshalAppend(std::vector<uint8_t>& buf, const vrel::Message& msg) const override;
};

const BytesEncoding& Bytes();

// A stream that has only a context, for handlers that wrap other handlers: every operation
// succeeds and moves nothing; Close is counted.
class ContextStream : public vrel::Stream {
 public:
  explicit ContextStream(context::Context ctx) : ctx_(std::move(ctx)) {}
  errs::Error Close() override {
    closes++;
    return {};
  }
  errs::Error CloseSend() override { return {}; }
  context::Context Context() const override { return ctx_; }
  errs::Error MsgRecv(vrel::Message&, const vrel::Encoding&) override { return {}; }
  errs::Error MsgSend(const vrel::Message&, const vrel::Encoding&) override { return {}; }
  int closes = 0;

 private:
  context::Context ctx_;
};

}  // namespace vreltest
