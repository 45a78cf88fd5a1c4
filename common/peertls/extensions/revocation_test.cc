/*
 * Pins the record's binary form byte by byte, then checks decoding, its error texts and the
 * signatures. Description and Cat build the expected bytes by hand, so the encoder is compared
 * with something other than its own output. An errs::Error is true when it holds a failure, so
 * EXPECT_FALSE around a call means that the call succeeded.
 */
#include "common/peertls/extensions/revocation.h"

#include <gtest/gtest.h>

#include "testutil/certs.h"

namespace extensions {
namespace {

using pkcrypto::Bytes;

// Spells out the type description from its parts instead of copying the table the encoder uses, so
// a slip in either one shows up as a mismatch.
Bytes Description() {
  Bytes d = {0x40, 0xff, 0x81, 0x03, 0x01, 0x01, 0x0a};
  for (char c : std::string("Revocation")) d.push_back(static_cast<uint8_t>(c));
  d.insert(d.end(), {0x01, 0xff, 0x82, 0x00, 0x01, 0x03});
  // An entry is 01, the name's length, the name, then 01, the type byte and 00.
  auto field = [&](const std::string& name, uint8_t type) {
    d.push_back(0x01);
    d.push_back(static_cast<uint8_t>(name.size()));
    for (char c : name) d.push_back(static_cast<uint8_t>(c));
    d.insert(d.end(), {0x01, type, 0x00});
  };
  field("Timestamp", 0x04);
  field("KeyHash", 0x0a);
  field("Signature", 0x0a);
  d.insert(d.end(), {0x00, 0x00});
  return d;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Revocation, GoldenEncodings) {
  ASSERT_EQ(Description().size(), 65u);
  EXPECT_EQ(Revocation{}.Marshal(), Cat(Description(), {0x03, 0xff, 0x82, 0x00}));

  Revocation r{1, Bytes(32, 0x11), Bytes(72, 0x22)};
  // The length 0x71 is 113: 2 bytes of type id, 2 for the timestamp, 2 + 32 for the hash, 2 + 72
  // for the signature and the closing zero. With the description and the length byte itself that
  // makes 65 + 1 + 113 = 179.
  Bytes want = Cat(Description(), {0x71, 0xff, 0x82, 0x01, 0x02, 0x01, 0x20});
  want = Cat(want, Bytes(32, 0x11));
  want = Cat(want, {0x01, 0x48});
  want = Cat(want, Bytes(72, 0x22));
  want.push_back(0x00);
  EXPECT_EQ(want.size(), 179u);
  EXPECT_EQ(r.Marshal(), want);

  // Timestamp -1 is 01 01; no hash, so the signature's delta is 2.
  EXPECT_EQ(Revocation({-1, {}, {0xaa}}).Marshal(), Cat(Description(), {0x08, 0xff, 0x82, 0x01, 0x01, 0x02, 0x01, 0xaa, 0x00}));
  // A large timestamp uses the byte-count form; with only the hash its delta is 2.
  EXPECT_EQ(Revocation({200, {}, {}}).Marshal(), Cat(Description(), {0x07, 0xff, 0x82, 0x01, 0xfe, 0x01, 0x90, 0x00}));
  // With no timestamp before it, the hash is field 2 counted from 0, so its delta is 2.
  EXPECT_EQ(Revocation({0, {0xbb}, {}}).Marshal(), Cat(Description(), {0x06, 0xff, 0x82, 0x02, 0x01, 0xbb, 0x00}));
}

TEST(Revocation, RoundTrip) {
  // The two extreme timestamps exercise the zig-zag mapping at its limits, and the 300-byte hash
  // needs a length in the byte-count form.
  for (const Revocation& r : {Revocation{}, Revocation{1, Bytes(32, 1), Bytes(72, 2)}, Revocation{-1, {}, {3}},
                              Revocation{INT64_MIN, Bytes(300, 4), Bytes(1, 5)}, Revocation{INT64_MAX, {}, {}}}) {
    // Starts with all fields filled, so a field absent from the encoding has to be cleared for the
    // comparison to hold.
    Revocation back{9, {9}, {9}};
    ASSERT_FALSE(back.Unmarshal(r.Marshal())) << r.Timestamp;
    EXPECT_EQ(back, r);
  }
  // Bytes after the end of the record are ignored, but only inside the announced length.
  Revocation over;
  EXPECT_FALSE(over.Unmarshal(Cat(Description(), {0x04, 0xff, 0x82, 0x00, 0x77})));
  // Longer-than-needed integer forms are accepted.
  Revocation padded;
  // ff 02 spells the number 2 with a count byte although one byte would do; undoing the zig-zag
  // gives 1.
  ASSERT_FALSE(padded.Unmarshal(Cat(Description(), {0x06, 0xff, 0x82, 0x01, 0xff, 0x02, 0x00})));
  EXPECT_EQ(padded.Timestamp, 1);
}

TEST(Revocation, UnmarshalFailures) {
  struct Case {
    const char* name;
    Bytes data;
    const char* text;
  };
  Bytes bad_desc = Description();
  // Flips one bit inside the name and keeps the size, so the input gets past the length check and
  // fails in the comparison.
  bad_desc[10] ^= 1;
  // Each input breaks one rule of the format. In "field past 3" the deltas are valid one by one,
  // but 3 and then 1 add up to field 4; in "hash too long" the hash announces 5 bytes while only 2
  // are left.
  const std::vector<Case> cases = {
      {"empty", {}, "revocation processing: unexpected EOF"},
      {"description only", Description(), "revocation processing: unexpected EOF"},
      {"damaged description", Cat(bad_desc, {0x03, 0xff, 0x82, 0x00}), "revocation processing: invalid revocation encoding"},
      {"length one too large", Cat(Description(), {0x04, 0xff, 0x82, 0x00}), "revocation processing: invalid revocation encoding"},
      {"wrong type", Cat(Description(), {0x03, 0xff, 0x83, 0x00}), "revocation processing: invalid revocation encoding"},
      {"field 4", Cat(Description(), {0x04, 0xff, 0x82, 0x04, 0x00}), "revocation processing: invalid field"},
      {"field past 3", Cat(Description(), {0x07, 0xff, 0x82, 0x03, 0x01, 0x00, 0x01, 0x00}),
       "revocation processing: invalid field"},
      {"count byte 0xF7", Cat(Description(), {0x03, 0xf7, 0x00, 0x00}),
       "revocation processing: encoded unsigned integer out of range"},
      {"hash too long", Cat(Description(), {0x06, 0xff, 0x82, 0x02, 0x05, 0xaa, 0x00}),
       "revocation processing: invalid hash length: 5"},
      {"no end", Cat(Description(), {0x03, 0xff, 0x82, 0x01}), "revocation processing: unexpected EOF"},
      {"short integer", Cat(Description(), {0x04, 0xff, 0x82, 0x01, 0xfe}), "revocation processing: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Distinct values in all three fields make a partial overwrite by a failed decode visible.
    Revocation r{7, {7}, {7}};
    errs::Error err = r.Unmarshal(c.data);
    ASSERT_TRUE(err);
    EXPECT_TRUE(kErrRevocation.Has(err));
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(r, (Revocation{7, {7}, {7}})) << "a failed Unmarshal leaves the record";
  }
}

TEST(Revocation, TBSBytesAndSignatures) {
  Revocation r{1, Bytes(32, 0x5a), {}};
  // Timestamp 1 zig-zags to 2, which takes one byte of the ten; the other nine are zero padding.
  Bytes data = Cat(Bytes(32, 0x5a), {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(r.TBSBytes(), pkcrypto::SHA256(data));
  Revocation big{-300, {}, {}};  // zig-zag 599 = 0xd7 0x04
  EXPECT_EQ(big.TBSBytes(), pkcrypto::SHA256(Bytes{0xd7, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}));

  testutil::Chain chain = testutil::NewChain();
  ASSERT_FALSE(r.Sign(chain.ca_key));
  EXPECT_FALSE(r.Verify(chain.ca));
  // Copies keep the valid signature while one signed field changes, so the failure comes from the
  // new digest alone.
  Revocation changed_hash = r;
  changed_hash.KeyHash[3] ^= 1;
  EXPECT_EQ(changed_hash.Verify(chain.ca).Text(), "signature verification: signature is not valid");
  Revocation changed_time = r;
  changed_time.Timestamp = 2;
  EXPECT_EQ(changed_time.Verify(chain.ca).Text(), "signature verification: signature is not valid");
  // The leaf's key did not make this signature. The default Certificate on the next line has no
  // public key at all and gets a different error class.
  EXPECT_TRUE(r.Verify(chain.leaf));
  EXPECT_TRUE(pkcrypto::kErrUnsupportedKey.Has(r.Verify(pkcrypto::Certificate())));
}

}  // namespace
}  // namespace extensions
