/*
 * Checks the text NodeURL::String prints, that ParseNodeURL reads it back to an equal value, and
 * how Set behaves as a flag value.
 */
#include <gtest/gtest.h>

#include "common/base58/base58.h"
#include "common/quarn/nodeurl.h"

namespace quarn {
namespace {

TEST(NodeURLText, StringAndRoundTrip) {
  std::vector<uint8_t> raw(32, 7);
  // Parsing sets byte 31 from the text's version, 0 here; any other value in it would make the
  // round trip compare unequal.
  raw[31] = 0;
  NodeID id = NodeIDFromBytes(raw).value();
  auto with = [&](bool has_id, std::string addr, int64_t debounce, uint64_t f, int64_t proto, std::vector<uint8_t> key) {
    NodeURL u;
    if (has_id) u.ID = id;
    u.Address = std::move(addr);
    u.DebounceLimit = debounce;
    u.Features = f;
    u.NoiseInfo.Proto = proto;
    u.NoiseInfo.PublicKey = std::move(key);
    return u;
  };
  struct Case {
    NodeURL url;
    std::string want;
  };
  const std::string ids = id.String();
  const std::vector<Case> cases = {
      {NodeURL{}, ""},
      {with(false, "127.0.0.1:1", 0, 0, 0, {}), "127.0.0.1:1"},
      {with(true, "h:7777", 0, 0, 0, {}), ids + "@h:7777"},
      {with(true, "h:7777", 0, 255, 2, {}), ids + "@h:7777?f=ff&noise_proto=2"},
      {with(true, "h:7777", 3, 255, 2, {}), ids + "@h:7777?debounce=3&f=ff&noise_proto=2"},
      {with(true, "h:7777", -1, 0, 0, {}), ids + "@h:7777"},
      {with(false, "h:1", 0, 0, 1, {1, 2, 3}), "h:1?noise_proto=1&noise_pub=" + base58::CheckEncode(std::vector<uint8_t>{1, 2, 3}, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.url.String(), c.want);
    // A negative limit is not printed, so it would read back as 0 and differ from the original.
    if (c.url.DebounceLimit < 0) continue;
    auto back = ParseNodeURL(c.url.String());
    ASSERT_TRUE(back) << c.want << ": " << back.error().Text();
    EXPECT_EQ(*back, c.url) << c.want;
  }
  EXPECT_TRUE(NodeURL{}.IsZero());
  EXPECT_FALSE(with(false, "", 0, 1, 0, {}).IsZero());
}

TEST(NodeURLText, FlagValue) {
  NodeURL u;
  EXPECT_EQ(u.Type(), "quarn.NodeURL");
  ASSERT_FALSE(u.Set("127.0.0.1:5"));
  EXPECT_EQ(u.Address, "127.0.0.1:5");
  errs::Error err = u.Set("http://127.0.0.1:6");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("node URL: ")) << err.Text();
  // Set wraps an error that already carries the class, and the prefix must still appear once.
  EXPECT_FALSE(err.Text().starts_with("node URL: node URL")) << err.Text();
  // The failed Set leaves the address from the earlier successful call.
  EXPECT_EQ(u.Address, "127.0.0.1:5");
}

}  // namespace
}  // namespace quarn
