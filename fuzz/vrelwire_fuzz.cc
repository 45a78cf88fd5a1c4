// The packet reader on arbitrary bytes, delivered in chunks whose sizes the input picks: it
// never reads out of bounds, never returns a packet above its limit, returns packets with
// rising IDs, and the same bytes in one piece give the same packets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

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
  return 0;
}
