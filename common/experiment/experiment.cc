#include "common/experiment/experiment.h"

#include "vrel/vrelmetadata/metadata.h"

namespace experiment {

namespace {
const char kExperimentKey = 0;

// The stream with the enriched context; everything else goes to the stream.
class StreamWrapper final : public vrel::Stream {
 public:
  StreamWrapper(vrel::Stream& s, context::Context ctx) : s_(s), ctx_(std::move(ctx)) {}
  errs::Error Close() override { return s_.Close(); }
  errs::Error CloseSend() override { return s_.CloseSend(); }
  context::Context Context() const override { return ctx_; }
  errs::Error MsgRecv(vrel::Message& m, const vrel::Encoding& e) override { return s_.MsgRecv(m, e); }
  errs::Error MsgSend(const vrel::Message& m, const vrel::Encoding& e) override { return s_.MsgSend(m, e); }
  vrel::Stream& GetStream() { return s_; }

 private:
  vrel::Stream& s_;
  context::Context ctx_;
};
}  // namespace

std::optional<std::string> Get(const context::Context& ctx) {
  const std::any* v = ctx.Value(&kExperimentKey);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return std::nullopt;
}

context::Context With(const context::Context& ctx, std::string name) {
  return context::WithValue(ctx, &kExperimentKey, std::move(name));
}

errs::Error Handler::HandleRPC(vrel::Stream& stream, std::string_view rpc) {
  context::Context ctx = stream.Context();
  if (const auto* md = vrelmetadata::Get(ctx)) {
    if (auto it = md->find("experiment"); it != md->end()) ctx = With(ctx, it->second);
  }
  StreamWrapper wrapped(stream, std::move(ctx));
  return handler_.HandleRPC(wrapped, rpc);
}

}  // namespace experiment
