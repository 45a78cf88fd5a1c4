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

}  // namespace
}  // namespace debounce
