/*
 * Checks the hasher three ways: against the b3sum command, against a fixed digest, and against
 * itself when the same input is fed or read in different pieces. Data makes repeatable input,
 * NewHasher and B3sum::Run turn the same Mode into a hasher and into a command line, and the two
 * hex strings are compared. The instruction set is global state, so loops set it before they build
 * a hasher and the fixture puts it back. The wide kernels are also called directly and compared
 * with the portable one. Tests that use B3sum need b3sum on the PATH and a writable /tmp.
 */
#include "platform/blake3/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/blake3/blake3_impl.h"
#include "testutil/hex.h"

namespace blake3 {
namespace {

namespace fs = std::filesystem;
using internal::Isa;

using testutil::ToHex;

// Xorshift bytes, the same for a given seed on every run, so a failing length can be reproduced.
// The state must start nonzero, because shifts and xors never lead out of zero; the + 1 makes seed
// 0 usable.
std::vector<uint8_t> Data(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> d(n);
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (auto& b : d) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = uint8_t(x >> 24);
  }
  return d;
}

const Key& TestKey() {
  static const Key key = [] {
    Key k;
    // The cast wraps at 256: index 13 gives 0xFB, index 14 gives 0x02.
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0xA0 + i * 7);
    return k;
  }();
  return key;
}

// Run puts this between single quotes in a shell command, so it must not contain a single quote.
constexpr std::string_view kContext = "quarn 2026-12-27 tests: derive key";

enum class Mode { kHash, kKeyed, kDerive };

Hasher NewHasher(Mode mode) {
  switch (mode) {
    case Mode::kKeyed:
      return Hasher::Keyed(TestKey());
    case Mode::kDerive:
      return Hasher::DeriveKey(kContext);
    default:
      return Hasher();
  }
}

// Runs Debian's b3sum on the data and returns its hex output.
class B3sum {
 public:
  B3sum() {
    char tmpl[] = "/tmp/blake3_test.XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl has to be a writable array and not a pointer to a
    // literal.
    dir_ = mkdtemp(tmpl);
    // The temporary stream closes at the end of the statement, so the key is on disk before Run
    // hands it to b3sum.
    std::ofstream(dir_ / "key", std::ios::binary)
        .write(reinterpret_cast<const char*>(TestKey().data()), TestKey().size());
  }
  ~B3sum() { fs::remove_all(dir_); }

  // Returns lowercase hex, two digits per output byte, or an error text in its place. Callers
  // notice the error because it differs from the expected digest or has the wrong length. Each
  // call overwrites the same data file, so calls on one object must not overlap.
  std::string Run(Mode mode, const std::vector<uint8_t>& data, size_t out_len) {
    fs::path file = dir_ / "data";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    std::string cmd = "b3sum --num-threads 1 --no-names --length " + std::to_string(out_len);
    if (mode == Mode::kKeyed) cmd += " --keyed";
    if (mode == Mode::kDerive) cmd += " --derive-key '" + std::string(kContext) + "'";
    cmd += " " + file.string();
    // With --keyed, b3sum reads the key from standard input, which is why the data is passed as a
    // file.
    if (mode == Mode::kKeyed) cmd += " < " + (dir_ / "key").string();
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // This is a wait status, not the bare exit code: a shell that can't find b3sum exits with 127,
    // reported here as 32512.
    int rc = pclose(p);
    if (rc != 0) return "b3sum failed: " + std::to_string(rc);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

 private:
  fs::path dir_;
};

// Relies on Isa being declared in increasing order: a processor with AVX2 yields all three sets,
// and the portable one is present everywhere.
std::vector<Isa> SupportedIsas() {
  std::vector<Isa> isas = {Isa::kPortable};
  if (internal::DetectedIsa() >= Isa::kSse41) isas.push_back(Isa::kSse41);
  if (internal::DetectedIsa() >= Isa::kAvx2) isas.push_back(Isa::kAvx2);
  return isas;
}

std::string IsaName(Isa isa) {
  switch (isa) {
    case Isa::kAvx2:
      return "avx2";
    case Isa::kSse41:
      return "sse4.1";
    default:
      return "portable";
  }
}

// Restores the detected instruction set when a test ends.
class Blake3Test : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT leaves a test in the middle of its loop, so a lowered
  // instruction set can't leak into the next test.
  void TearDown() override { internal::SetActiveIsa(internal::DetectedIsa()); }
};

// Lengths around block, chunk and subtree edges (the wide kernels take 4, 8 and up to 64 chunks).
const std::vector<size_t> kLengths = {0,     1,     63,    64,     65,     1023,   1024,
                                      1025,  2048,  2049,  3072,   3073,   4096,   4097,
                                      5120,  5121,  8192,  8193,   9217,   16385,  31744,
                                      65536, 65537, 66560, 102400, 131073, 200000, (1 << 20) + 7};

TEST_F(Blake3Test, MatchesB3sumInEveryModeAndKernel) {
  B3sum b3sum;
  constexpr size_t kOut = 131;  // crosses two output block edges
  for (size_t len : kLengths) {
    auto data = Data(len);
    for (Mode mode : {Mode::kHash, Mode::kKeyed, Mode::kDerive}) {
      std::string want = b3sum.Run(mode, data, kOut);
      // An error text from Run is not 262 characters long, so the test stops here and prints it.
      ASSERT_EQ(want.size(), 2 * kOut) << want;
      for (Isa isa : SupportedIsas()) {
        internal::SetActiveIsa(isa);
        SCOPED_TRACE(testing::Message()
                     << "len " << len << " mode " << int(mode) << " isa " << IsaName(isa));
        Hasher h = NewHasher(mode);
        h.Update(data);
        std::vector<uint8_t> out(kOut);
        h.Finalize(out);
        EXPECT_EQ(ToHex(out), want);
        // Finalizing again must give the same stream: the 32-byte digest is the prefix of the
        // longer output, hence 64 hex digits.
        EXPECT_EQ(ToHex(h.Finalize()), want.substr(0, 64));
      }
    }
  }
}

// The wide kernels against the portable one, for counters whose low word wraps inside a batch
// (inputs of more than 4 TiB), and for odd batch sizes that leave a remainder.
TEST_F(Blake3Test, WideKernelsMatchPortableAcrossCounterWrap) {
#if defined(__x86_64__)
  // The kernels are called by address, past the active instruction set, so each is listed only if
  // the processor can execute it.
  std::vector<std::pair<std::string, internal::HashManyFn>> kernels;
  if (internal::DetectedIsa() >= Isa::kSse41)
    kernels.emplace_back("sse4.1", internal::HashManySse41);
  if (internal::DetectedIsa() >= Isa::kAvx2) kernels.emplace_back("avx2", internal::HashManyAvx2);
  auto data = Data(13 * 1024, 9);
  const uint8_t* inputs[13];
  // Thirteen inputs split into 8 + 4 + 1 in the AVX2 kernel, which passes its remainder to SSE4.1
  // and then to the portable code; SSE4.1 alone does 4 + 4 + 4 + 1.
  for (size_t i = 0; i < 13; ++i) inputs[i] = data.data() + i * 1024;
  const uint32_t* key = internal::kIV;
  struct Case {
    size_t n, blocks;
    uint64_t counter;
    bool increment;
    uint8_t flags, start, end;
  };
  // In the first two cases input 3 is where the low counter word becomes 0 and the high word goes
  // up, from 0 to 1 and from 6 to 7, inside the first batch of either kernel. The third has the
  // shape of parent nodes: one block and a fixed counter. The last has fewer than eight inputs, so
  // AVX2 forwards them all.
  const Case cases[] = {
      {13, 16, 0xFFFFFFFDull, true, 0, internal::kChunkStart, internal::kChunkEnd},
      {8, 16, (7ull << 32) - 3, true, internal::kKeyedHash, internal::kChunkStart,
       internal::kChunkEnd},
      {13, 1, 0, false, internal::kParent, 0, 0},
      {5, 3, 41, true, 0, internal::kChunkStart, 0},
  };
  for (const auto& [name, fn] : kernels) {
    for (const Case& c : cases) {
      std::vector<uint8_t> want(c.n * 32), got(c.n * 32);
      internal::HashManyPortable(inputs, c.n, c.blocks, key, c.counter, c.increment, c.flags,
                                 c.start, c.end, want.data());
      fn(inputs, c.n, c.blocks, key, c.counter, c.increment, c.flags, c.start, c.end, got.data());
      EXPECT_EQ(ToHex(got), ToHex(want)) << name << " n " << c.n << " counter " << c.counter;
    }
  }
#endif
}

// The expected value is written out, so this check works without b3sum.
TEST_F(Blake3Test, KnownDigestOfEmptyInput) {
  EXPECT_EQ(ToHex(Hash({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST_F(Blake3Test, IncrementalUpdatesInOddPiecesMatchOneShot) {
  const std::vector<size_t> lengths = {1025, 5121, 102400, 200000, (1 << 20) + 7};
  const std::vector<size_t> pieces = {1, 7, 63, 64, 65, 1000, 1023, 1024, 1025, 4097, 65539};
  for (Isa isa : SupportedIsas()) {
    internal::SetActiveIsa(isa);
    for (size_t len : lengths) {
      auto data = Data(len, 7);
      for (Mode mode : {Mode::kHash, Mode::kKeyed, Mode::kDerive}) {
        Hasher one = NewHasher(mode);
        one.Update(data);
        // The reference comes from the same kernel, so a mismatch below points to buffering across
        // updates and not to compression.
        const Digest want = one.Finalize();
        for (size_t piece : pieces) {
          SCOPED_TRACE(testing::Message() << "isa " << IsaName(isa) << " len " << len << " piece "
                                          << piece << " mode " << int(mode));
          Hasher h = NewHasher(mode);
          for (size_t off = 0; off < len; off += piece) {
            h.Update(std::span(data).subspan(off, std::min(piece, len - off)));
          }
          EXPECT_EQ(ToHex(h.Finalize()), ToHex(want));
        }
        // Irregular pieces, with empty updates among them.
        Hasher h = NewHasher(mode);
        size_t off = 0;
        for (size_t i = 0; off < len; ++i) {
          // Sizes start 13, 7932, 15851 and wrap below 70000: i = 9 gives 71284, hence 1284. The
          // min cuts the last piece at the end of the input.
          size_t piece = std::min(len - off, (i * 7919 + 13) % 70000);
          h.Update(std::span(data).subspan(off, piece));
          off += piece;
        }
        EXPECT_EQ(ToHex(h.Finalize()), ToHex(want)) << "irregular pieces, len " << len;
      }
    }
  }
}

TEST_F(Blake3Test, FinalizeKeepsStateAndResetForgetsInput) {
  auto data = Data(70000, 3);
  Hasher h = Hasher::Keyed(TestKey());
  // 33000 bytes are 32 whole chunks and 232 bytes, so Finalize is called with a chunk and a block
  // both partly filled, and the next Update has to carry on from there.
  h.Update(std::span(data).first(33000));
  EXPECT_EQ(h.Finalize(), KeyedHash(TestKey(), std::span(data).first(33000)));
  h.Update(std::span(data).subspan(33000));
  EXPECT_EQ(h.Finalize(), KeyedHash(TestKey(), data));

  // Reset drops the input but must keep the key, or the digest below would not match KeyedHash.
  h.Reset();
  h.Update(std::span(data).first(10));
  EXPECT_EQ(h.Finalize(), KeyedHash(TestKey(), std::span(data).first(10)));
}

TEST_F(Blake3Test, OutputReaderReadsInPiecesAndSeeks) {
  auto data = Data(3000, 5);
  std::vector<uint8_t> all(1000);
  DeriveKey(kContext, data, all);

  OutputReader r = Hasher::DeriveKey(kContext).Update(data).FinalizeXof();
  std::vector<uint8_t> got(all.size());
  size_t off = 0;
  // The sizes add up to 1000, the length of got. Reads start at 0, 1, 32, 96, 161 and 361, so
  // several begin inside a 64-byte output block and cross its edge.
  for (size_t piece : {1, 31, 64, 65, 200, 639}) {
    r.Read(std::span(got).subspan(off, piece));
    off += piece;
  }
  EXPECT_EQ(off, got.size());
  EXPECT_EQ(got, all);

  // A step back from 1000 to byte 5 of output block 8 (8 * 64 + 5); reading 100 bytes then leaves
  // the position at 617.
  r.Seek(517);
  std::vector<uint8_t> tail(100);
  r.Read(tail);
  EXPECT_EQ(r.Position(), 617u);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.begin() + 517));
}

TEST_F(Blake3Test, DeriveKeyMatchesB3sumForShortContextAndMaterial) {
  // The Noise static key derivation: a short context, a DER-sized input, 32 bytes of output.
  B3sum b3sum;
  auto data = Data(138, 11);
  std::vector<uint8_t> out(64);
  DeriveKey(kContext, data, out);
  EXPECT_EQ(ToHex(out), b3sum.Run(Mode::kDerive, data, 64));
}

}  // namespace
}  // namespace blake3
