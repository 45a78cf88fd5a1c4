/*
 * Periodically walks a source of metrics and sends the values as checksummed UDP packets.
 * NewClient fills in defaults and builds a Reporter, whose Run sleeps and then calls Publish,
 * which calls Send. Send feeds each key and value from the walk to a PacketWriter and starts a new
 * packet when the size limit is reached. Keys are shortened against the preceding key in the same
 * packet, so entries must be decoded in order, while each packet can be decoded by itself.
 */
#include "common/telemetry/telemetry.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "common/time2/time2.h"
#include "occurlog/utils/utils.h"
#include "platform/stdlog/stdlog.h"
#include "platform/strfmt/strfmt.h"
#include "platform/udp/udp.h"

namespace telemetry {
namespace {

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("common/telemetry");
  return scope;
}

void AppendEscaped(std::string& out, std::string_view s, bool escape_eq) {
  for (char c : s) {
    if (c == ',' || c == ' ' || (escape_eq && c == '=')) out.push_back('\\');
    out.push_back(c);
  }
}

// A length of the entry format: one byte below 128, else two (low 7 bits | 0x80, then len >> 7).
bool AppendLen(std::string& buf, size_t len) {
  // For example, 300 is written as 0xAC 0x02: its low seven bits are 0x2C, and 300 >> 7 is 2. The
  // limit of 32767 is the largest length whose upper part still fits in one byte.
  if (len < 128) {
    buf.push_back(static_cast<char>(len));
    return true;
  }
  if (len > 32767) return false;
  buf.push_back(static_cast<char>((len & 0x7f) | 0x80));
  buf.push_back(static_cast<char>(len >> 7));
  return true;
}

template <class T>
void AppendBE(std::string& buf, T v) {
  for (int i = sizeof(T) - 1; i >= 0; --i) buf.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Arguments in /proc/self/cmdline end with a zero byte, so reading up to the first one gives the
// program as it was invoked.
std::string ProgramName() {
  std::string name;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != 0) name.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  return name.empty() ? "unknown" : name;
}

// Appends the checksum to `buf` itself, four bytes in big-endian order, covering everything before
// it. Callers must therefore clear the buffer before reuse, and must leave room for those bytes
// when they measure a packet.
void SendPacket(udp::Socket& sock, std::string& buf) {
  uint32_t crc = CRC32C(0, {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
  AppendBE<uint32_t>(buf, crc);
  auto err = sock.Write({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
  if (err && udp::Socket::IsNoBufferSpace(err)) stdlog::Print(fmt::format("failed to send packet: {}", err));
}

// CRC-32C tables, reflected polynomial 0x82F63B78, slice-by-8.
struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++) {
      // t[s][i] is the effect of byte i followed by s zero bytes, derived by advancing the
      // previous table's entry by one zero byte. Row 0 must be complete first.
      for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};
const Tables& CrcTables() {
  static const Tables tables;
  return tables;
}

#if defined(__x86_64__)
// Works on the raw register value; CRC32C does the inversion before and after. Call it only once
// HaveHardwareCrc has returned true, since the instruction does not exist on every x86-64
// processor.
__attribute__((target("sse4.2"))) uint32_t CrcHardware(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t w;
    // memcpy allows `p` to have any alignment.
    std::memcpy(&w, p, 8);
    c = __builtin_ia32_crc32di(c, w);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}
bool HaveHardwareCrc() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

uint32_t CRC32C(uint32_t crc, std::span<const uint8_t> data) {
  // Undoes the final inversion of an earlier result, so a checksum can be continued:
  // CRC32C(CRC32C(0, a), b) equals the checksum of a followed by b. Start with 0.
  crc = ~crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
#if defined(__x86_64__)
  if (HaveHardwareCrc()) return ~CrcHardware(crc, p, n);
#endif
  const auto& t = CrcTables().t;
  while (n >= 8) {
    uint32_t lo = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    // The first byte uses table 7 because seven more bytes follow it in this block; the last uses
    // table 0. Only the first four bytes mix with the old checksum, which is 32 bits wide.
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

uint16_t FloatToHalf(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  uint32_t exp = (x >> 23) & 0xff;
  uint32_t mant = x & 0x7fffff;
  if (exp == 0xff) return sign | 0x7c00 | (mant ? 0x200 : 0);  // inf, NaN
  // Moves the exponent from the float bias of 127 to the half bias of 15.
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return sign | 0x7c00;  // overflow
  if (e <= 0) {
    if (e < -10) return sign;  // underflow to zero
    // Subnormal result: the implicit leading one has to be made explicit, because the shift moves
    // it into the mantissa. For 2^-24, e is -9 and the shift is 23, which leaves 1, the smallest
    // nonzero half.
    mant |= 0x800000;
    int shift = 14 - e;
    uint32_t half = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) half++;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  uint32_t rem = mant & 0x1fff;
  // For 65520, half is 0x7BFF with a remainder of exactly 0x1000; being odd it rounds up to
  // 0x7C00, which is infinity.
  if (rem > 0x1000 || (rem == 0x1000 && (half & 1))) half++;  // may carry into the exponent: fine
  return static_cast<uint16_t>(sign | half);
}

errs::Error PacketWriter::WriteHeader(std::string& buf, std::string_view app, std::string_view instance,
                                      const std::map<std::string, std::string>& headers) {
  // All checks come before the first write, so an error leaves `buf` untouched. The 255 limits
  // exist because each length and the header count take a single byte.
  if (float_encoding_ < 0 || float_encoding_ > 2) return errs::Newf("unknown float encoding: {}", float_encoding_);
  if (app.size() > 255) return errs::New("application too long");
  if (instance.size() > 255) return errs::New("instance_id too long");
  if (headers.size() > 255) return errs::New("too many headers");
  for (const auto& [k, v] : headers) {
    if (k.size() > 255) return errs::Newf("header key {} too long", k);
    if (v.size() > 255) return errs::Newf("header value {} too long", v);
  }
  // The low two bits hold the float encoding and the bit of value 4 says that headers follow;
  // encoding 1 with headers gives 5.
  buf.push_back(static_cast<char>(float_encoding_ | (headers.empty() ? 0 : 4)));
  buf.push_back(static_cast<char>(app.size()));
  buf.append(app);
  buf.push_back(static_cast<char>(instance.size()));
  buf.append(instance);
  if (!headers.empty()) {
    buf.push_back(static_cast<char>(headers.size()));
    for (const auto& [k, v] : headers) {
      buf.push_back(static_cast<char>(k.size()));
      buf.append(k);
      buf.push_back(static_cast<char>(v.size()));
      buf.append(v);
    }
  }
  // The first entry of a packet must not refer to a key from an earlier packet.
  previous_.clear();
  return {};
}

// Writes the length shared with the previous key, the length of the rest, the rest itself and the
// value. After "cpu,host=a min", the key "cpu,host=a max" is stored as 12, 2 and "ax".
errs::Error PacketWriter::WriteEntry(std::string& buf, std::string_view key, double value) {
  size_t shared = 0;
  size_t limit = std::min(previous_.size(), key.size());
  while (shared < limit && previous_[shared] == key[shared]) shared++;
  size_t before = buf.size();
  if (!AppendLen(buf, shared) || !AppendLen(buf, key.size() - shared)) {
    // Removes a first length that may already be written. previous_ is unchanged too, so the next
    // entry still matches what the packet contains.
    buf.resize(before);
    return errs::Newf("value too large: {}", strfmt::Quote(key));
  }
  buf.append(key.substr(shared));
  switch (float_encoding_) {
    case 0:
      AppendBE<uint16_t>(buf, FloatToHalf(static_cast<float>(value)));
      break;
    case 1:
      AppendBE<uint32_t>(buf, std::bit_cast<uint32_t>(static_cast<float>(value)));
      break;
    default:
      AppendBE<uint64_t>(buf, std::bit_cast<uint64_t>(value));
      break;
  }
  previous_.assign(key);
  return {};
}

std::string KeyText(const metrics::SeriesKey& key, std::string_view field) {
  std::string out;
  out.reserve(key.measurement.size() + field.size() + 16 * key.tags.size() + 2);
  for (char c : key.measurement) {
    if (c == ',' || c == ' ') out.push_back('\\');
    out.push_back(c);
  }
  // Tags arrive sorted from the registry; sort a copy only when they are not.
  const metrics::Tags* tags = &key.tags;
  metrics::Tags sorted;
  if (!std::is_sorted(tags->begin(), tags->end(), [](auto& a, auto& b) { return a.first < b.first; })) {
    sorted = key.tags;
    // Stable, so tags with equal names keep their relative order.
    std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
    tags = &sorted;
  }
  for (const auto& [k, v] : *tags) {
    out.push_back(',');
    AppendEscaped(out, k, true);
    out.push_back('=');
    AppendEscaped(out, v, true);
  }
  out.push_back(' ');
  AppendEscaped(out, field, true);
  return out;
}

// A null `reg` means the default registry, looked up on each walk. Any other registry must outlive
// the returned function, which keeps only the pointer.
Walk RegistryWalk(metrics::Registry* reg) {
  return [reg](const EntryFn& fn) {
    metrics::Registry* r = reg ? reg : &metrics::Default();
    r->Stats([&](const metrics::SeriesKey& key, std::string_view field, double value) {
      fn(KeyText(key, field), value);
    });
  };
}

errs::Error Send(const context::Context& ctx, const Options& opts, const Walk& walk) {
  auto sock = udp::Dial(ctx, opts.Address);
  if (!sock) return sock.error();
  // Zero selects 1024. A negative size becomes 0, which no entry fits, so each entry then travels
  // in its own packet.
  const size_t packet_size = opts.PacketSize == 0 ? 1024 : static_cast<size_t>(std::max(opts.PacketSize, 0));
  PacketWriter w(opts.FloatEncoding);
  std::string buf;
  buf.reserve(packet_size + 64);
  size_t header_len = 0;
  errs::Error failed;
  walk([&](std::string_view key, double value) {
    for (;;) {
      // The callback cannot stop the walk, so after a header error the remaining entries are
      // passed over here.
      if (failed) return;
      // The header is written only when an entry arrives; a walk without entries sends nothing.
      if (buf.empty()) {
        if (auto err = w.WriteHeader(buf, opts.Application, opts.InstanceID, opts.Headers)) {
          buf.clear();
          failed = err;
          return;
        }
        header_len = buf.size();
      }
      size_t before = buf.size();
      if (auto err = w.WriteEntry(buf, key, value)) {
        stdlog::Print(fmt::format("skipped metric {} because {}", key, err));
        return;
      }
      // The 4 is the checksum that SendPacket adds. With a limit of 1000, a buffer of 996 bytes
      // still fits and one of 997 does not.
      if (buf.size() + 4 <= packet_size) return;
      if (before > header_len) {
        // Drops the entry just written and sends those before it. The entry has to be encoded
        // again, since it was shortened against a key that the next packet will not contain.
        buf.resize(before);
        SendPacket(**sock, buf);
        buf.clear();
        w.ForgetPrevious();
        continue;  // the same entry opens the next packet
      }
      // The entry is alone and still too large, so it is sent over the limit; trying again would
      // loop forever.
      SendPacket(**sock, buf);
      buf.clear();
      w.ForgetPrevious();
      return;
    }
  });
  if (!failed && !buf.empty()) SendPacket(**sock, buf);
  return failed;
}

void Reporter::Run(const context::Context& parent) {
  auto [ctx, cancel] = context::WithCancel(parent);
  auto rng = utils::NewRand();
  for (;;) {
    // Sleeping comes first, so nothing is published at start. The sleep also returns when the
    // context ends, hence the check before publishing.
    time2::Sleep(ctx, utils::Jitter(rng, interval_));
    if (ctx.Done()) break;
    (void)Publish(ctx);
  }
  cancel();
}

// Records each send as a metrics task. Run ignores the returned error, so a failure there shows up
// in this task and the next interval tries again.
errs::Error Reporter::Publish(const context::Context& ctx) {
  static metrics::Func& func = Mon().GetFunc("Publish");
  auto task = func.Start();
  errs::Error err = send_(ctx);
  task.Done(err);
  return err;
}

std::string DefaultInstanceID() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "unknown";
  std::string out = "unknown";
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // AF_PACKET entries carry the hardware address; an interface may also have no address at all.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(ifa->ifa_addr);
    size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    // An all-zero address (the loopback's) counts as none.
    if (std::all_of(ll->sll_addr, ll->sll_addr + n, [](uint8_t b) { return b == 0; }) && n > 0) continue;
    out.clear();
    for (size_t i = 0; i < n; i++) {
      if (i) out.push_back(':');
      // Two digits per byte, so 10 becomes "0a".
      out += fmt::format("{:02x}", ll->sll_addr[i]);
    }
    break;
  }
  ::freeifaddrs(list);
  return out;
}

// Zero or empty options are replaced by defaults. A given Source takes precedence, and Registry is
// then not used.
errs::Result<std::unique_ptr<Client>> NewClient(std::string address, ClientOpts opts) {
  if (opts.Interval.count() == 0) opts.Interval = std::chrono::seconds(60);
  if (opts.Application.empty()) opts.Application = ProgramName();
  if (opts.Instance.empty()) opts.Instance = DefaultInstanceID();
  if (opts.PacketSize == 0) opts.PacketSize = 1000;
  Walk walk = opts.Source ? opts.Source : RegistryWalk(opts.Registry);
  Options send_opts{.Application = opts.Application,
                    .InstanceID = opts.Instance,
                    .Address = std::move(address),
                    .PacketSize = opts.PacketSize,
                    .FloatEncoding = opts.FloatEncoding,
                    .Headers = opts.Headers};
  // The callback owns its options and walk, so it does not depend on this function's locals after
  // the return.
  Reporter reporter(opts.Interval, [send_opts = std::move(send_opts), walk = std::move(walk)](
                                       const context::Context& ctx) { return Send(ctx, send_opts, walk); });
  return std::make_unique<Client>(std::move(reporter));
}

}  // namespace telemetry
