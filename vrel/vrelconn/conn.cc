#include "vrel/vrelconn/conn.h"

#include "vrel/vrelenc/enc.h"
#include "vrel/vrelmetadata/metadata.h"

namespace vrelconn {

using vrelwire::Kind;

Conn::Conn(std::shared_ptr<vrel::Transport> tr, Options opts) : tr_(std::move(tr)) {
  if (opts.CollectStats) {
    opts.Manager.Internal.statsCB = [this](std::string_view rpc) { return GetStats(rpc); };
  }
  man_ = std::make_unique<vrelmanager::Manager>(tr_, std::move(opts.Manager));
}

Conn::~Conn() { man_.reset(); }

vrelstats::Stats* Conn::GetStats(std::string_view rpc) {
  std::lock_guard lock(mu_);
  auto it = stats_.find(rpc);
  if (it != stats_.end()) return it->second.get();
  return stats_.emplace(std::string(rpc), std::make_unique<vrelstats::Stats>()).first->second.get();
}

std::map<std::string, vrelstats::Snapshot> Conn::Stats() {
  std::map<std::string, vrelstats::Snapshot> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, s] : stats_) out[name] = s->AtomicClone();
  return out;
}

namespace {
std::vector<uint8_t> EncodeMetadata(const context::Context& ctx) {
  std::vector<uint8_t> buf;
  if (const auto* md = vrelmetadata::Get(ctx)) {
    for (const auto& [k, v] : *md) vrelmetadata::AppendEntry(buf, k, v);
  }
  return buf;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
}  // namespace

errs::Error Conn::Invoke(const context::Context& ctx, std::string_view rpc, const vrel::Encoding& enc,
                         const vrel::Message& in, vrel::Message& out) {
  std::vector<uint8_t> md = EncodeMetadata(ctx);
  auto st = man_->NewClientStream(ctx, rpc);
  if (!st) return st.error();
  vrelstream::Stream& s = **st;
  errs::Error err;
  {
    std::lock_guard lock(mu_);
    wbuf_.clear();
    err = vrelenc::MarshalAppend(in, enc, wbuf_);
    if (!err && !md.empty()) err = s.RawWrite(Kind::InvokeMetadata, md);
    if (!err) err = s.RawWrite(Kind::Invoke, Bytes(rpc));
    if (!err) err = s.RawWrite(Kind::Message, wbuf_);
    if (!err) err = s.CloseSend();
    if (!err) err = s.MsgRecv(out, enc);
  }
  return errs::Combine({err, s.Close()});
}

errs::Result<std::shared_ptr<vrel::Stream>> Conn::NewStream(const context::Context& ctx, std::string_view rpc,
                                                            const vrel::Encoding&) {
  std::vector<uint8_t> md = EncodeMetadata(ctx);
  auto st = man_->NewClientStream(ctx, rpc);
  if (!st) return errs::Unexpected(st.error());
  errs::Error err;
  if (!md.empty()) err = (*st)->RawWrite(Kind::InvokeMetadata, md);
  if (!err) err = (*st)->RawWrite(Kind::Invoke, Bytes(rpc));
  if (err) return errs::Unexpected(errs::Combine({err, (*st)->Close()}));
  return std::shared_ptr<vrel::Stream>(std::move(*st));
}

}  // namespace vrelconn
