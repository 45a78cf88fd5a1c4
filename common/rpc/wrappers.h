// Call wrappers between the dialer's handle and the pool's handle. The experiment wrapper
// forwards the context's experiment name as invoke metadata ("experiment"); the tracing
// wrapper forwards the identity of a sampled trace ("trace-id", "parent-id", "sampled",
// "trace-host") so that the server continues the trace. Without either, a call costs two
// context lookups. Stateless.
#pragma once

#include <memory>

#include "common/rpc/rpcpool/rpcpool.h"

namespace rpc {

// Adds its metadata to the context of every call and stream, then calls the next handle.
class CallWrapper final : public rpcpool::Conn {
 public:
  using Annotate = context::Context (*)(const context::Context& ctx);
  CallWrapper(std::shared_ptr<rpcpool::Conn> next, Annotate annotate) : next_(std::move(next)), annotate_(annotate) {}
  errs::Error Close() override { return next_->Close(); }
  const vrelsignal::Signal& Closed() const override { return next_->Closed(); }
  errs::Error ForceState(const context::Context& ctx) override { return next_->ForceState(ctx); }
  std::optional<tls::ConnectionState> State() const override { return next_->State(); }
  errs::Error Invoke(const context::Context& ctx, std::string_view rpc, const vrel::Encoding& enc,
                     const vrel::Message& in, vrel::Message& out) override {
    return next_->Invoke(annotate_(ctx), rpc, enc, in, out);
  }
  errs::Result<std::shared_ptr<vrel::Stream>> NewStream(const context::Context& ctx, std::string_view rpc,
                                                        const vrel::Encoding& enc) override {
    return next_->NewStream(annotate_(ctx), rpc, enc);
  }

 private:
  std::shared_ptr<rpcpool::Conn> next_;
  Annotate annotate_;
};

// The experiment name of the context (also an empty one) under "experiment".
context::Context ExperimentMetadata(const context::Context& ctx);
// The identity of the context's span when its trace is sampled.
context::Context TracingMetadata(const context::Context& ctx);

inline std::shared_ptr<rpcpool::Conn> NewConnWrapper(std::shared_ptr<rpcpool::Conn> next) {
  return std::make_shared<CallWrapper>(std::move(next), ExperimentMetadata);
}
inline std::shared_ptr<rpcpool::Conn> NewTracingWrapper(std::shared_ptr<rpcpool::Conn> next) {
  return std::make_shared<CallWrapper>(std::move(next), TracingMetadata);
}

}  // namespace rpc
