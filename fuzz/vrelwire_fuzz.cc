// The packet reader on arbitrary bytes, delivered in chunks whose sizes the input picks: it
// never reads out of bounds, never returns a packet above its limit, returns packets with
// rising IDs, and the same bytes in one piece give the same packets. The same bytes then drive
// a server's and a client's protocol machine, which answer what they are given and must stay
// consistent: their output always parses, and a terminated machine wants nothing more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/errs/errs.h"
#include "vrel/vrelmanager/machine.h"
#include "vrel/vrelwire/wire.h"

namespace {

class Chunks : public vrelwire::Source {
 public:
  Chunks(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (data_.empty()) return errs::Unexpected(errs::Eof());
    size_t n = std::min({chunk_, buf.size(), data_.size()});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
};

constexpr int kMax = 1 << 16;

std::vector<vrelwire::Packet> ReadAll(std::span<const uint8_t> data, size_t chunk) {
  Chunks src(data, chunk);
  vrelwire::Reader rd(src, vrelwire::ReaderOptions{kMax});
  std::vector<vrelwire::Packet> out;
  for (;;) {
    auto pkt = rd.ReadPacket();
    if (!pkt) return out;
    if (pkt->Data.size() > static_cast<size_t>(kMax)) std::abort();
    if (!out.empty() && !out.back().Id.Less(pkt->Id)) std::abort();
    out.push_back(std::move(*pkt));
  }
}

// Every frame of a machine's output parses whole.
void CheckOutput(vrelmanager::Machine& m) {
  auto out = m.Output();
  std::span<const uint8_t> rest = out;
  while (!rest.empty()) {
    auto fr = vrelwire::ParseFrame(rest);
    if (fr.err || !fr.complete) std::abort();
    rest = fr.rest;
  }
  m.Written(out.size());
}

// A raw-bytes message encoding.
class Raw : public vrel::Encoding {
 public:
  errs::Result<std::vector<uint8_t>> Marshal(const vrel::Message&) const override { return std::vector<uint8_t>{1, 2}; }
  errs::Error Unmarshal(std::span<const uint8_t>, vrel::Message&) const override { return {}; }
};

void DriveMachine(vrelmanager::Role role, std::span<const uint8_t> data, size_t chunk) {
  vrelmanager::Options opts;
  opts.Reader.MaximumBufferSize = kMax;
  opts.SoftCancel = (chunk & 1) != 0;
  opts.InactivityTimeout = std::chrono::seconds(1);
  vrelmanager::Machine m(role, opts);
  vrelmanager::TimePoint now{};
  std::vector<vrelmanager::Event> evs;
  Raw enc;
  vrel::Message msg;
  vrelmanager::StreamRef st;
  if (role == vrelmanager::Role::kServer) {
    (void)m.Accept(now);
  } else if (auto made = m.NewClientStream("/svc/M"); made && *made) {
    st = *made;
    (void)m.RawWrite(*st, vrelwire::Kind::Invoke, std::vector<uint8_t>{'/', 'x'});
    (void)m.CloseSend(*st);
  }
  int step = 0;
  while (!data.empty() && m.WantsInput()) {
    size_t n = std::min(chunk, data.size());
    m.Received(data.first(n));
    data = data.subspan(n);
    now += std::chrono::milliseconds(300);
    m.Tick(now);
    m.TakeEvents(evs);
    for (const auto& e : evs) {
      if (e.type == vrelmanager::Event::Type::kInvoked) st = e.stream;
      if (e.type == vrelmanager::Event::Type::kAcceptFailed) (void)m.Accept(now);
    }
    if (st) {
      auto r = m.Receive(*st);
      if (r.status == vrelmanager::RecvResult::Status::kMessage) {
        if (r.data.size() > static_cast<size_t>(kMax)) std::abort();
        m.ReceiveDone(*st);
      } else if (r.status == vrelmanager::RecvResult::Status::kWait) {
        m.ReceiveDone(*st);
      }
      switch (++step % 4) {
        case 0:
          (void)m.MsgSend(*st, msg, enc, true);
          (void)m.CloseSend(*st);
          break;
        case 1:
          m.Cancel(*st, {}, now);
          break;
        case 2:
          (void)m.SendError(*st, errs::New("no"));
          break;
        default:
          break;
      }
      if (st->IsFinished() && role == vrelmanager::Role::kServer) (void)m.Accept(now);
    }
    CheckOutput(m);
  }
  m.ReadFailed(errs::Eof());
  if (!m.Terminated() && m.WantsInput()) std::abort();
  if (m.Terminated() && (m.WantsInput() || !m.Output().empty())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 16;
  std::span<const uint8_t> rest(data + 1, size - 1);
  auto a = ReadAll(rest, chunk);
  auto b = ReadAll(rest, rest.size() + 1);
  if (a.size() != b.size()) std::abort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].Id == b[i].Id) || a[i].kind != b[i].kind || a[i].Data != b[i].Data) std::abort();
  }
  // Whatever parses also survives a round trip through the writer's framing.
  for (const auto& p : b) {
    std::vector<uint8_t> buf;
    vrelwire::AppendFrame(buf, {.Data = p.Data, .Id = p.Id, .kind = p.kind, .Done = true, .Control = p.Control});
    auto fr = vrelwire::ParseFrame(buf);
    if (!fr.complete || !fr.rest.empty() || fr.frame.Data.size() != p.Data.size()) std::abort();
  }
  DriveMachine(vrelmanager::Role::kServer, rest, chunk);
  DriveMachine(vrelmanager::Role::kClient, rest, chunk);
  return 0;
}
