/*
 * Checks the reusable HMAC state against published vectors and against OpenSSL's own HMAC.
 * Partials are keyed once and then used for several messages or copied, so the tests cover the
 * restored state as well as the first result.
 */
#include "common/internal/hmacsha512/hmacsha512.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

#include "testutil/hex.h"

namespace hmacsha512 {
namespace {

// The span only borrows the characters. A temporary string passed through here lasts until the end
// of the full expression, long enough for Write.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using testutil::ToHex;

TEST(HMACSHA512, RFC4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  // The keys are 20, 4 and 131 bytes long. Only the last exceeds the 128-byte block and is hashed
  // first.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb6"
       "1f1702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4"
       "a6b4b636e070a38bce737"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63"
       "f0aec8b915a985d786598"},
  };
  for (const Case& c : cases) {
    Partial p(AsBytes(c.key));
    p.Write(AsBytes(c.data));
    EXPECT_EQ(ToHex(p.SumAndReset()), c.mac);
    // The state is ready for the same key again, and split writes give the same MAC.
    p.Write(AsBytes(c.data.substr(0, 3)));
    p.Write(AsBytes(c.data.substr(3)));
    EXPECT_EQ(ToHex(p.SumAndReset()), c.mac);
  }
}

TEST(HMACSHA512, LongKeyEqualsItsDigest) {
  std::vector<uint8_t> key(200);
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 7);
  uint8_t digest[64];
  SHA512(key.data(), key.size(), digest);
  Partial a(key);
  Partial b(std::span<const uint8_t>(digest, 64));
  a.Write(AsBytes("message"));
  b.Write(AsBytes("message"));
  EXPECT_EQ(a.SumAndReset(), b.SumAndReset());
}

TEST(HMACSHA512, MatchesOpenSSLAcrossLengths) {
  // The fixed seed repeats the same keys and messages in each run.
  std::mt19937 rng(1);
  // 127, 128 and 129 straddle the block size, where Init switches from padding the key to hashing
  // it.
  for (size_t key_len : {size_t{0}, size_t{1}, size_t{32}, size_t{127}, size_t{128}, size_t{129}, size_t{300}}) {
    std::vector<uint8_t> key(key_len);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    Partial p(key);
    // SHA-512 padding takes at least 17 bytes: 111 + 17 fills one block exactly, while 112 needs
    // another.
    for (size_t msg_len : {size_t{0}, size_t{1}, size_t{111}, size_t{112}, size_t{128}, size_t{1000}}) {
      std::vector<uint8_t> msg(msg_len);
      for (auto& b : msg) b = static_cast<uint8_t>(rng());
      uint8_t want[64];
      unsigned int want_len = 0;
      // An empty vector may hand out a null pointer, so an empty key is passed as a real pointer
      // with length 0.
      HMAC(EVP_sha512(), key.empty() ? reinterpret_cast<const uint8_t*>("") : key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), want, &want_len);
      // Copies of a keyed state are independent.
      Partial copy = p;
      copy.Write(msg);
      EXPECT_EQ(ToHex(copy.SumAndReset()), ToHex(std::span<const uint8_t>(want, want_len)))
          << key_len << "/" << msg_len;
    }
  }
}

}  // namespace
}  // namespace hmacsha512
