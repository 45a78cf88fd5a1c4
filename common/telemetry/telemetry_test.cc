/*
 * Checks the packet format, the key text and the sending path by reading bytes back with a decoder
 * and checksum written apart from the code under test. Sending tests bind a loopback receiver,
 * pass its address to Send or a Client, then decode what arrives and compare it with the input.
 * Byte-level tests call PacketWriter directly, where no checksum is appended. The jitter and
 * instance id tests check statistics and shape, since their exact values vary.
 */
#include "common/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "occurlog/utils/utils.h"
#include "platform/stdlog/stdlog.h"
#include "platform/udp/udp.h"

namespace telemetry {
namespace {

// An independent reader of the packet format.
struct Decoded {
  // The low two bits select the float encoding and bit 4 says that a header block follows.
  int flags = 0;
  std::string app, instance;
  std::map<std::string, std::string> headers;
  std::vector<std::pair<std::string, double>> entries;
  bool crc_ok = false;
};

// Works bit by bit with the reflected Castagnoli polynomial, starting from all ones and inverting
// at the end. It is slow but has no tables or block steps, so it can serve as the reference for
// CRC32C.
uint32_t RefCrc32c(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffff;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

// Reads the header fields in order, then entries up to the four checksum bytes. The packet must
// hold at least those four bytes, because the subtraction that finds their start is unsigned.
Decoded Decode(const std::vector<uint8_t>& pkt) {
  Decoded d;
  size_t i = 0;
  auto byte = [&] { return pkt.at(i++); };
  auto str = [&](size_t n) {
    std::string s(reinterpret_cast<const char*>(pkt.data()) + i, n);
    i += n;
    return s;
  };
  // A length below 128 takes one byte; otherwise the first byte carries the low 7 bits with its
  // top bit set and the next byte the rest. Bytes 0xC8 0x01 give 0x48 | 1 << 7 = 200, and the
  // largest length is 32767.
  auto len = [&]() -> size_t {
    size_t b = byte();
    if (b < 128) return b;
    return (b & 0x7f) | (size_t{byte()} << 7);
  };
  d.flags = byte();
  d.app = str(byte());
  d.instance = str(byte());
  if (d.flags & 4) {
    int n = byte();
    for (int h = 0; h < n; h++) {
      // The key needs its own statement: an assignment evaluates its right side first, so reading
      // both in one would take the key's bytes as the value.
      std::string k = str(byte());
      d.headers[k] = str(byte());
    }
  }
  // The checksum is big-endian and covers everything before it, header included.
  size_t end = pkt.size() - 4;
  uint32_t crc = uint32_t{pkt[end]} << 24 | uint32_t{pkt[end + 1]} << 16 | uint32_t{pkt[end + 2]} << 8 | pkt[end + 3];
  d.crc_ok = crc == RefCrc32c(pkt.data(), end);
  // Starts empty for each packet, so a sender that carried its previous key over from the last
  // datagram would decode to wrong keys here.
  std::string prev;
  while (i < end) {
    size_t pre = len();
    size_t suf = len();
    std::string key = prev.substr(0, pre) + str(suf);
    double v = 0;
    switch (d.flags & 3) {
      case 1: {
        uint32_t b = 0;
        for (int k = 0; k < 4; k++) b = b << 8 | byte();
        float f;
        std::memcpy(&f, &b, 4);
        v = f;
        break;
      }
      case 2: {
        uint64_t b = 0;
        for (int k = 0; k < 8; k++) b = b << 8 | byte();
        std::memcpy(&v, &b, 8);
        break;
      }
      default: {
        // Two statements fix the order of the two reads; within one expression the operands of |
        // may be evaluated in either order.
        uint16_t b = static_cast<uint16_t>(byte() << 8);
        b |= byte();
        v = b;  // raw half bits
      }
    }
    d.entries.emplace_back(key, v);
    prev = key;
  }
  return d;
}

// The closure owns the list, so the walk stays valid after the argument is gone and yields the
// same order each time.
Walk Entries(std::vector<std::pair<std::string, double>> list) {
  return [list = std::move(list)](const EntryFn& fn) {
    for (const auto& [k, v] : list) fn(k, v);
  };
}

// Allows a longer wait for the first packet than for later ones, and ends at the first wait that
// yields nothing.
std::vector<std::vector<uint8_t>> Drain(udp::Receiver& r) {
  std::vector<std::vector<uint8_t>> out;
  for (;;) {
    auto pkt = r.Receive(out.empty() ? 2000 : 100);
    if (!pkt) return out;
    out.push_back(*pkt);
  }
}

TEST(Crc32c, KnownVectors) {
  const std::string s = "123456789";
  EXPECT_EQ(CRC32C(0, {reinterpret_cast<const uint8_t*>(s.data()), s.size()}), 0xE3069283u);
  std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(CRC32C(0, zeros), 0x8A9136AAu);
  // Any length and split matches the bitwise reference.
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31 + 7);
  // The lengths cover empty input, both sides of 8, and 63, which leaves 7 bytes after the last
  // full group of 8.
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 1000u}) {
    EXPECT_EQ(CRC32C(0, {data.data(), n}), RefCrc32c(data.data(), n)) << n;
  }
  // A finished checksum is a valid starting value, so 13 bytes followed by 987 must equal one pass
  // over 1000.
  uint32_t part = CRC32C(0, {data.data(), 13});
  EXPECT_EQ(CRC32C(part, {data.data() + 13, 987}), RefCrc32c(data.data(), 1000));
}

TEST(Packet, GoldenBytes) {
  PacketWriter w(1);
  std::string buf;
  ASSERT_FALSE(w.WriteHeader(buf, "ap", "i", {}));
  ASSERT_FALSE(w.WriteEntry(buf, "m f", 1.0));
  ASSERT_FALSE(w.WriteEntry(buf, "m g", -2.0));
  const std::vector<uint8_t> want = {
      0x01, 0x02, 'a', 'p', 0x01, 'i',             // flags, application, instance
      0x00, 0x03, 'm', ' ', 'f', 0x3f, 0x80, 0, 0,  // first entry: no prefix, 1.0f
      0x02, 0x01, 'g', 0xc0, 0x00, 0, 0,            // shares "m ", -2.0f
  };
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end()), want);

  std::string hb;
  PacketWriter h(2);
  ASSERT_FALSE(h.WriteHeader(hb, "", "", {{"k", "vv"}}));
  // 0x06 is the header bit 4 plus encoding 2. The empty application and instance still take a zero
  // length byte each.
  EXPECT_EQ(std::vector<uint8_t>(hb.begin(), hb.end()), (std::vector<uint8_t>{0x06, 0, 0, 1, 1, 'k', 2, 'v', 'v'}));
}

TEST(Packet, LengthEncodingAndLimits) {
  PacketWriter w(0);
  std::string buf;
  std::string key(200, 'k');
  ASSERT_FALSE(w.WriteEntry(buf, key, 1.0));
  // 200 = 0b1_1001000: low 7 bits 0x48 | 0x80, then 1.
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0);
  EXPECT_EQ(static_cast<uint8_t>(buf[1]), 0xC8);
  EXPECT_EQ(static_cast<uint8_t>(buf[2]), 0x01);
  // Offset 203 follows one prefix byte, two suffix length bytes and 200 key bytes; the high byte
  // of the half comes first.
  EXPECT_EQ(static_cast<uint8_t>(buf[203]), 0x3c);  // half 1.0 = 0x3c00
  // A key that is a prefix of the previous one has suffix length 0.
  std::string buf2;
  // The same writer is used with a new buffer because the previous key lives in the writer, not in
  // the buffer.
  ASSERT_FALSE(w.WriteEntry(buf2, key.substr(0, 10), 2.0));
  EXPECT_EQ(static_cast<uint8_t>(buf2[0]), 10);
  EXPECT_EQ(static_cast<uint8_t>(buf2[1]), 0);

  // One more than two length bytes can express, and it shares no prefix with the previous key that
  // could shorten the suffix.
  std::string big(32768, 'x');
  std::string b3 = "keep";
  auto err = w.WriteEntry(b3, big, 1.0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("value too large: \"xxx"));
  EXPECT_EQ(b3, "keep");

  // Each of these lengths is stored in one byte, so 256 is the first that does not fit. Encoding 3
  // would fit the two flag bits but has no format.
  struct Case {
    int enc;
    std::string app, inst;
    std::map<std::string, std::string> headers;
    std::string want;
  } cases[] = {
      {3, "a", "i", {}, "unknown float encoding: 3"},
      {1, std::string(256, 'a'), "i", {}, "application too long"},
      {1, "a", std::string(256, 'i'), {}, "instance_id too long"},
      {1, "a", "i", {{std::string(256, 'k'), "v"}}, "header key " + std::string(256, 'k') + " too long"},
      {1, "a", "i", {{"k", std::string(256, 'v')}}, "header value " + std::string(256, 'v') + " too long"},
  };
  for (const auto& c : cases) {
    PacketWriter pw(c.enc);
    std::string b;
    auto e = pw.WriteHeader(b, c.app, c.inst, c.headers);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.want);
  }
  std::map<std::string, std::string> many;
  for (int i = 0; i < 256; i++) many[std::to_string(i)] = "v";
  std::string b;
  EXPECT_EQ(PacketWriter(1).WriteHeader(b, "a", "i", many).Text(), "too many headers");
}

TEST(Packet, HalfFloat) {
  EXPECT_EQ(FloatToHalf(1.0f), 0x3c00);
  EXPECT_EQ(FloatToHalf(-2.0f), 0xc000);
  EXPECT_EQ(FloatToHalf(65504.0f), 0x7bff);
  // Above the largest finite half, 65504, the result is infinity, 0x7c00.
  EXPECT_EQ(FloatToHalf(1e6f), 0x7c00);
  EXPECT_EQ(FloatToHalf(0.0f), 0x0000);
  EXPECT_EQ(FloatToHalf(5.9604645e-8f), 0x0001);  // smallest subnormal
  // The input is 1 + 2^-11, midway between 0x3c00 and 0x3c01, and the even one wins.
  EXPECT_EQ(FloatToHalf(1.00048828125f), 0x3c00);  // halfway rounds to even
}

// Tags come out ordered by key. A measurement escapes commas and spaces but keeps its equals sign,
// while tag keys and fields escape that too.
TEST(Keys, Escapes) {
  struct Case {
    metrics::SeriesKey key;
    std::string field, want;
  } cases[] = {
      {{"m", {{"b", "2"}, {"a", "1"}}}, "f", "m,a=1,b=2 f"},
      {{"x y", {}}, "f", "x\\ y f"},
      {{"a,b=c", {{"k=1", "v, w"}}}, "f=g h", "a\\,b=c,k\\=1=v\\,\\ w f\\=g\\ h"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyText(c.key, c.field), c.want);
}

TEST(Send, PacketsOverLoopback) {
  auto recv = udp::Receiver::Listen();
  ASSERT_TRUE(recv);
  std::vector<std::pair<std::string, double>> list;
  for (int i = 0; i < 100; i++) list.emplace_back("series_" + std::to_string(1000 + i) + " total", i * 1.5);
  // Header and checksum take 20 of the 120 bytes. A first entry needs 27 and a following one at
  // least 17, so at most five fit and 100 values need 20 packets or more.
  Options opts{.Application = "workq-dev", .InstanceID = "inst", .Address = (*recv)->Addr(), .PacketSize = 120,
               .FloatEncoding = 2, .Headers = {}};
  ASSERT_FALSE(Send(context::Background(), opts, Entries(list)));
  auto pkts = Drain(**recv);
  ASSERT_GT(pkts.size(), 5u);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& p : pkts) {
    EXPECT_LE(p.size(), 120u);
    Decoded d = Decode(p);
    EXPECT_TRUE(d.crc_ok);
    EXPECT_EQ(d.flags, 2);
    EXPECT_EQ(d.app, "workq-dev");
    EXPECT_EQ(d.instance, "inst");
    ASSERT_FALSE(d.entries.empty());
    got.insert(got.end(), d.entries.begin(), d.entries.end());
  }
  // Values were sent as 64-bit doubles, so exact comparison holds; it also shows that nothing was
  // lost, repeated or reordered.
  EXPECT_EQ(got, list);
}

TEST(Send, OversizedFirstEntryGoesAloneAndBadEntriesAreSkipped) {
  auto recv = udp::Receiver::Listen();
  ASSERT_TRUE(recv);
  std::vector<std::string> logged;
  stdlog::SetOutput([&](std::string_view l) { logged.emplace_back(l); });
  std::string huge(300, 'h');
  std::string toolong(40000, 'z');
  Options opts{.Application = "a", .InstanceID = "", .Address = (*recv)->Addr(), .PacketSize = 64,
               .FloatEncoding = 1, .Headers = {}};
  // The 300-byte key exceeds the 64-byte packet size but is still encodable, so it travels alone.
  // The 40000-byte key exceeds the 32767 length limit, so it is logged and skipped without failing
  // the publication.
  ASSERT_FALSE(Send(context::Background(), opts, Entries({{"s f", 1}, {huge, 2}, {toolong, 3}, {"t f", 4}})));
  // The sink refers to the local vector, so it must be removed before the test returns.
  stdlog::SetOutput(nullptr);
  auto pkts = Drain(**recv);
  ASSERT_EQ(pkts.size(), 3u);
  std::vector<std::vector<std::string>> keys;
  for (const auto& p : pkts) {
    Decoded d = Decode(p);
    EXPECT_TRUE(d.crc_ok);
    std::vector<std::string> k;
    for (auto& e : d.entries) k.push_back(e.first);
    keys.push_back(k);
  }
  EXPECT_EQ(keys[0], std::vector<std::string>{"s f"});
  EXPECT_EQ(keys[1], std::vector<std::string>{huge});
  EXPECT_EQ(keys[2], std::vector<std::string>{"t f"});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("skipped metric zzz"));
  EXPECT_NE(logged[0].find(" because value too large: \"zzz"), std::string::npos);
}

TEST(Send, HeaderFailureSendsNothing) {
  auto recv = udp::Receiver::Listen();
  ASSERT_TRUE(recv);
  Options opts{.Application = std::string(300, 'a'), .InstanceID = "", .Address = (*recv)->Addr(), .PacketSize = 0,
               .FloatEncoding = 1, .Headers = {}};
  auto err = Send(context::Background(), opts, Entries({{"s f", 1}}));
  EXPECT_EQ(err.Text(), "application too long");
  EXPECT_FALSE((*recv)->Receive(200));
  // An address without a port is an error even when there are no values to send.
  opts.Address = "no-port";
  EXPECT_TRUE(Send(context::Background(), opts, Entries({})));
}

TEST(Client, PublishesRegistry) {
  auto recv = udp::Receiver::Listen();
  ASSERT_TRUE(recv);
  metrics::Registry reg;
  reg.ScopeNamed("pkg").GetMeter("hits").Mark(3);
  ClientOpts opts;
  opts.Application = "app";
  opts.Instance = "id";
  opts.Registry = &reg;
  opts.FloatEncoding = 1;
  auto client = NewClient((*recv)->Addr(), opts);
  ASSERT_TRUE(client);
  // Publishes once directly instead of through Run, so the interval can stay unset.
  ASSERT_FALSE((*client)->Publish(context::Background()));
  auto pkt = (*recv)->Receive(2000);
  ASSERT_TRUE(pkt);
  EXPECT_LE(pkt->size(), 1000u);
  Decoded d = Decode(*pkt);
  ASSERT_EQ(d.entries.size(), 1u);
  // The scope name becomes a tag and the meter's count the field total.
  EXPECT_EQ(d.entries[0].first, "hits,scope=pkg total");
  EXPECT_EQ(d.entries[0].second, 3.0);
}

TEST(Jitter, SpreadAndFloor) {
  auto rng = utils::NewRand();
  EXPECT_EQ(utils::Jitter(rng, timeutil::Duration(0)).count(), 1);
  EXPECT_EQ(utils::Jitter(rng, timeutil::Duration(3)).count(), 3);  // 3/4 == 0
  double sum = 0, sq = 0;
  const int n = 20000;
  for (int i = 0; i < n; i++) {
    double v = static_cast<double>(utils::Jitter(rng, std::chrono::seconds(60)).count()) / 1e9;
    sum += v;
    sq += v * v;
  }
  // The deviation is a quarter of the interval, 60 / 4 = 15. With 20000 samples the mean's
  // standard error is about 0.11, so a tolerance of 0.5 rarely fails by chance.
  double mean = sum / n, dev = std::sqrt(sq / n - mean * mean);
  EXPECT_NEAR(mean, 60, 0.5);
  EXPECT_NEAR(dev, 15, 0.5);
}

TEST(InstanceID, Form) {
  std::string id = DefaultInstanceID();
  if (id != "unknown" && !id.empty()) {
    // n bytes print as 2n digits and n - 1 colons, 3n - 1 characters, which leaves 2 modulo 3; six
    // bytes give 17.
    EXPECT_EQ(id.size() % 3, 2u);
    for (size_t i = 2; i < id.size(); i += 3) EXPECT_EQ(id[i], ':');
  }
}

}  // namespace
}  // namespace telemetry
