#include "private/server/debounce/debounce.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace debounce {
namespace {

using namespace std::chrono_literals;

struct Sighting {
  std::string msg;
  std::string addr;
  std::chrono::nanoseconds at;  // since the start
  bool accepted;
};

TEST(Debouncer, Table) {
  struct Case {
    std::string name;
    int64_t max_count;
    std::vector<Sighting> sightings;
  } cases[] = {
      {"every other repeat passes with count 2", 2,
       {{"a", "1.1.1.1:1", 0s, true}, {"a", "1.1.1.1:1", 1s, false}, {"a", "1.1.1.1:1", 2s, true}, {"a", "x", 3s, false}, {"a", "x", 4s, true}}},
      {"address only in the text", 2, {{"m", "1.1.1.1:1", 0s, true}, {"m", "2.2.2.2:2", 1s, false}}},
      {"aged out after ten minutes", 2, {{"m", "a", 0s, true}, {"m", "a", 10min + 1ns, true}}},
      {"exactly max age still counts", 2, {{"m", "a", 0s, true}, {"m", "a", 10min, false}}},
      {"count 3: second and third refused", 3,
       {{"m", "a", 0s, true}, {"m", "a", 1s, false}, {"m", "a", 2s, false}, {"m", "a", 3s, true}}},
      {"count 0: refused until aged out", 0,
       {{"m", "a", 0s, true}, {"m", "a", 1s, false}, {"m", "a", 2s, false}, {"m", "a", 10min + 1s, true}}},
      {"empty message counted", 2, {{"", "a", 0s, true}, {"", "a", 1s, false}}},
      {"different messages independent", 2, {{"m", "a", 0s, true}, {"n", "a", 1s, true}}},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::time_point() + 1h;
    std::chrono::nanoseconds now{0};
    Debouncer d(10min, c.max_count, [&] { return start + now; });
    for (size_t i = 0; i < c.sightings.size(); ++i) {
      const auto& s = c.sightings[i];
      now = s.at;
      errs::Error err = d.ResponderFirstMessageValidator(
          s.addr, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.msg.data()), s.msg.size()));
      EXPECT_EQ(!err, s.accepted) << c.name << " sighting " << i;
      if (err) {
        EXPECT_EQ(err.Text(), "duplicate initial message: from " + s.addr);
        EXPECT_TRUE(errs::Is(err, ErrDuplicate()));
      }
    }
  }
}

TEST(Debouncer, AgingRemovesOnlyExpired) {
  std::chrono::nanoseconds now{0};
  Debouncer d(10s, 2, [&] { return std::chrono::steady_clock::time_point() + now; });
  for (int i = 0; i < 5; ++i) {
    std::string m = std::to_string(i);
    now = std::chrono::seconds(i);
    EXPECT_FALSE(d.ResponderFirstMessageValidator("a", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size())));
  }
  now = 12s + 1ns;  // entries seen at 0, 1 and 2 s are older than 10 s
  EXPECT_FALSE(d.ResponderFirstMessageValidator("a", {}));
  EXPECT_EQ(d.Size(), 3u);
}

std::span<const uint8_t> Bytes(const std::vector<uint8_t>& v) { return v; }

// A ClientHello body of `n` bytes in two handshake records.
std::vector<uint8_t> TwoRecordHello(size_t n) {
  std::vector<uint8_t> msg = {1, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  for (size_t i = 0; i < n; i++) msg.push_back(static_cast<uint8_t>(i * 7));
  size_t first = msg.size() / 3;
  std::vector<uint8_t> out;
  for (auto [from, to] : {std::pair{size_t{0}, first}, std::pair{first, msg.size()}}) {
    size_t len = to - from;
    out.insert(out.end(), {22, 3, 1, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    out.insert(out.end(), msg.begin() + static_cast<ptrdiff_t>(from), msg.begin() + static_cast<ptrdiff_t>(to));
  }
  return out;
}

std::vector<uint8_t> ReadAll(net::Conn& c, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(std::span<uint8_t>(out).subspan(got));
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

// An interrupt while the ClientHello is being collected keeps what was read; the hello is
// checked once, whole, and replayed; a refusal stays.
TEST(TLSDebouncedConn, InterruptedCollectionGoesOn) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair);
  auto& [raw, peer] = *pair;
  std::vector<std::vector<uint8_t>> checked;
  auto conn = NewTLSDebouncedConn(std::move(raw), [&](const std::string&, std::span<const uint8_t> msg) {
    checked.emplace_back(msg.begin(), msg.end());
    return errs::Error();
  });
  ASSERT_TRUE(conn->EnableInterrupt());
  std::vector<uint8_t> hello = TwoRecordHello(300);
  size_t cut = hello.size() / 3 + 3;  // inside the second record's header
  ASSERT_TRUE(peer->Write(Bytes(hello).first(cut)));
  conn->Interrupt();
  uint8_t b[1];
  auto r = conn->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), net::ErrInterrupted())) << r.error().Text();
  EXPECT_TRUE(checked.empty());

  std::vector<uint8_t> rest(hello.begin() + static_cast<ptrdiff_t>(cut), hello.end());
  rest.insert(rest.end(), {'a', 'f', 't'});
  ASSERT_TRUE(peer->Write(rest));
  std::vector<uint8_t> want = hello;
  want.insert(want.end(), {'a', 'f', 't'});
  EXPECT_EQ(ReadAll(*conn, want.size()), want);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0], hello);

  auto pair2 = net::SocketPair();
  ASSERT_TRUE(pair2);
  int calls = 0;
  auto refused = NewTLSDebouncedConn(std::move(pair2->first), [&](const std::string&, std::span<const uint8_t>) {
    calls++;
    return ErrDuplicate();
  });
  ASSERT_TRUE(pair2->second->Write(hello));
  for (int i = 0; i < 2; i++) {
    auto n = refused->Read(b);
    ASSERT_FALSE(n);
    EXPECT_TRUE(errs::Is(n.error(), ErrDuplicate()));
  }
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace debounce
