#include "platform/blake3/blake3.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "platform/blake3/blake3_impl.h"

namespace blake3 {
namespace internal {
namespace {

inline uint32_t Rotr(uint32_t w, int c) { return (w >> c) | (w << (32 - c)); }

inline void G(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = Rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = Rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 7);
}

void CompressCore(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                  uint64_t counter, uint8_t flags, uint32_t v[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIV[0];
  v[9] = kIV[1];
  v[10] = kIV[2];
  v[11] = kIV[3];
  v[12] = uint32_t(counter);
  v[13] = uint32_t(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  for (const auto& s : kSchedule) {
    G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

Isa Detect() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Isa::kAvx2;
  if (__builtin_cpu_supports("sse4.1")) return Isa::kSse41;
#endif
  return Isa::kPortable;
}

std::atomic<Isa>& Active() {
  static std::atomic<Isa> isa{DetectedIsa()};
  return isa;
}

void HashMany(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
              uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
              uint8_t flags_end, uint8_t* out) {
  switch (Active().load(std::memory_order_relaxed)) {
#if defined(__x86_64__)
    case Isa::kAvx2:
      return HashManyAvx2(inputs, n, blocks, key, counter, increment_counter, flags, flags_start,
                          flags_end, out);
    case Isa::kSse41:
      return HashManySse41(inputs, n, blocks, key, counter, increment_counter, flags, flags_start,
                           flags_end, out);
#endif
    default:
      return HashManyPortable(inputs, n, blocks, key, counter, increment_counter, flags,
                              flags_start, flags_end, out);
  }
}

}  // namespace

void CompressInPlace(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                     uint64_t counter, uint8_t flags) {
  uint32_t v[16];
  CompressCore(cv, block, block_len, counter, flags, v);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void CompressXof(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                 uint64_t counter, uint8_t flags, uint8_t out[64]) {
  uint32_t v[16];
  CompressCore(cv, block, block_len, counter, flags, v);
  for (int i = 0; i < 8; ++i) {
    Store32(out + 4 * i, v[i] ^ v[i + 8]);
    Store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

void HashManyPortable(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cv[8];
    std::copy(key, key + 8, cv);
    for (size_t b = 0; b < blocks; ++b) {
      uint8_t f = flags;
      if (b == 0) f |= flags_start;
      if (b + 1 == blocks) f |= flags_end;
      CompressInPlace(cv, inputs[i] + b * kBlockLen, kBlockLen, counter, f);
    }
    for (int w = 0; w < 8; ++w) Store32(out + 32 * i + 4 * w, cv[w]);
    if (increment_counter) ++counter;
  }
}

Isa DetectedIsa() {
  static const Isa isa = Detect();
  return isa;
}
Isa ActiveIsa() { return Active().load(); }
void SetActiveIsa(Isa isa) { Active().store(std::min(isa, DetectedIsa())); }

}  // namespace internal

using namespace internal;

namespace {

// Largest subtree hashed in one go: its chunks and the parents inside it go through the wide
// kernels; only the few parents above it are compressed one at a time.
constexpr size_t kMaxSubtreeChunks = 64;

void ParentCv(const uint8_t left[32], const uint8_t right[32], const uint32_t key[8], uint8_t flags,
              uint8_t out[32]) {
  uint8_t block[64];
  std::memcpy(block, left, 32);
  std::memcpy(block + 32, right, 32);
  uint32_t cv[8];
  std::copy(key, key + 8, cv);
  CompressInPlace(cv, block, kBlockLen, 0, flags | kParent);
  for (int w = 0; w < 8; ++w) Store32(out + 4 * w, cv[w]);
}

// Chaining values of the two halves of the complete subtree of `n` (a power of two, 2 to
// kMaxSubtreeChunks) whole chunks starting at chunk `counter`. The halves are kept apart because
// the subtree may turn out to be the whole input, whose top node is the root.
void SubtreeChildren(const uint8_t* input, size_t n, uint64_t counter, const uint32_t key[8],
                     uint8_t flags, uint8_t out[64]) {
  const uint8_t* inputs[kMaxSubtreeChunks] = {};
  uint8_t cvs[2][kMaxSubtreeChunks * 32];
  for (size_t i = 0; i < n; ++i) inputs[i] = input + i * kChunkLen;
  HashMany(inputs, n, kBlocksPerChunk, key, counter, true, flags, kChunkStart, kChunkEnd, cvs[0]);
  int cur = 0;
  while (n > 2) {
    n /= 2;
    for (size_t i = 0; i < n; ++i) inputs[i] = cvs[cur] + i * 64;
    HashMany(inputs, n, 1, key, 0, false, flags | kParent, 0, 0, cvs[cur ^ 1]);
    cur ^= 1;
  }
  std::memcpy(out, cvs[cur], 64);
}

}  // namespace

void OutputReader::Read(std::span<uint8_t> out) {
  uint8_t block[64];
  while (!out.empty()) {
    uint64_t block_index = position_ / 64;
    size_t offset = position_ % 64;
    CompressXof(cv_, block_, block_len_, block_index, flags_ | kRoot, block);
    size_t take = std::min(out.size(), 64 - offset);
    std::memcpy(out.data(), block + offset, take);
    out = out.subspan(take);
    position_ += take;
  }
}

Hasher::Hasher() : Hasher(kIV, 0) {}

Hasher::Hasher(const uint32_t key[8], uint8_t flags) : flags_(flags) {
  std::copy(key, key + 8, key_);
  Reset();
}

Hasher Hasher::Keyed(std::span<const uint8_t, kKeyLen> key) {
  uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = Load32(key.data() + 4 * i);
  return Hasher(words, kKeyedHash);
}

Hasher Hasher::DeriveKey(std::string_view context) {
  Hasher ctx(kIV, kDeriveKeyContext);
  ctx.Update(context);
  Digest context_key = ctx.Finalize();
  uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = Load32(context_key.data() + 4 * i);
  return Hasher(words, kDeriveKeyMaterial);
}

void Hasher::Reset() {
  stack_len_ = 0;
  std::copy(key_, key_ + 8, chunk_.cv);
  chunk_.counter = 0;
  chunk_.buf_len = 0;
  chunk_.blocks_done = 0;
}

// Merges complete pairs on the stack until it holds one entry per subtree of the binary
// decomposition of `total_chunks`. Merging is lazy: it runs only once more input shows that the
// entries on top are not the last ones, since the last merge of the whole input is the root.
void Hasher::MergeStack(uint64_t total_chunks) {
  while (stack_len_ > std::popcount(total_chunks)) {
    ParentCv(stack_[stack_len_ - 2], stack_[stack_len_ - 1], key_, flags_, stack_[stack_len_ - 2]);
    --stack_len_;
  }
}

// Pushes the chaining value of a subtree whose first chunk is `chunk_counter`.
void Hasher::PushCv(const uint8_t cv[32], uint64_t chunk_counter) {
  MergeStack(chunk_counter);
  std::memcpy(stack_[stack_len_++], cv, 32);
}

// Closes the full chunk in the chunk state; only called when more input follows.
void Hasher::FinishChunk() {
  ChunkState& c = chunk_;
  uint8_t f = flags_ | kChunkEnd | (c.blocks_done == 0 ? kChunkStart : 0);
  CompressInPlace(c.cv, c.buf, c.buf_len, c.counter, f);
  uint8_t cv[32];
  for (int w = 0; w < 8; ++w) Store32(cv + 4 * w, c.cv[w]);
  PushCv(cv, c.counter);
  std::copy(key_, key_ + 8, c.cv);
  ++c.counter;
  c.buf_len = 0;
  c.blocks_done = 0;
}

Hasher& Hasher::Update(std::span<const uint8_t> input) {
  const uint8_t* in = input.data();
  size_t len = input.size();
  ChunkState& c = chunk_;
  if (c.Len() > 0) {
    // Fill the open chunk. Its last block stays buffered until more input shows that it is not
    // the end of the whole input.
    while (len > 0) {
      if (c.buf_len == kBlockLen) {
        if (c.Len() == kChunkLen) {
          FinishChunk();
          break;
        }
        uint8_t f = flags_ | (c.blocks_done == 0 ? kChunkStart : 0);
        CompressInPlace(c.cv, c.buf, kBlockLen, c.counter, f);
        ++c.blocks_done;
        c.buf_len = 0;
      }
      size_t take = std::min(len, kBlockLen - c.buf_len);
      std::memcpy(c.buf + c.buf_len, in, take);
      c.buf_len += uint8_t(take);
      in += take;
      len -= take;
    }
    if (len == 0) return *this;
  }
  // The chunk state is empty here. Whole subtrees go through the wide kernels; a lone chunk
  // that ends the input goes to the chunk state instead, since it may be the root.
  while (len > kChunkLen) {
    size_t n = std::bit_floor(std::min(len / kChunkLen, kMaxSubtreeChunks));
    while ((c.counter & (n - 1)) != 0) n /= 2;
    if (n == 1) {
      const uint8_t* one[1] = {in};
      uint8_t cv[32];
      HashMany(one, 1, kBlocksPerChunk, key_, c.counter, true, flags_, kChunkStart, kChunkEnd, cv);
      PushCv(cv, c.counter);
    } else {
      uint8_t cvs[64];
      SubtreeChildren(in, n, c.counter, key_, flags_, cvs);
      PushCv(cvs, c.counter);
      PushCv(cvs + 32, c.counter + n / 2);
    }
    c.counter += n;
    in += n * kChunkLen;
    len -= n * kChunkLen;
  }
  if (len == 0) return *this;
  // At most one chunk is left; keep its last block buffered.
  while (len > kBlockLen) {
    uint8_t f = flags_ | (c.blocks_done == 0 ? kChunkStart : 0);
    CompressInPlace(c.cv, in, kBlockLen, c.counter, f);
    ++c.blocks_done;
    in += kBlockLen;
    len -= kBlockLen;
  }
  std::memcpy(c.buf, in, len);
  c.buf_len = uint8_t(len);
  // The open chunk follows everything on the stack, so it can be merged now.
  MergeStack(c.counter);
  return *this;
}

OutputReader Hasher::RootOutput() const {
  OutputReader r;
  const ChunkState& c = chunk_;
  int next;  // the stack entry folded in next
  uint64_t counter = 0;
  if (stack_len_ == 0 || c.Len() > 0) {
    std::copy(c.cv, c.cv + 8, r.cv_);
    std::memcpy(r.block_, c.buf, c.buf_len);
    r.block_len_ = c.buf_len;
    r.flags_ = flags_ | kChunkEnd | (c.blocks_done == 0 ? kChunkStart : 0);
    counter = c.counter;
    next = stack_len_ - 1;
  } else {
    // The input ended with a whole subtree: its two halves are the last two entries.
    std::copy(key_, key_ + 8, r.cv_);
    std::memcpy(r.block_, stack_[stack_len_ - 2], 32);
    std::memcpy(r.block_ + 32, stack_[stack_len_ - 1], 32);
    r.block_len_ = kBlockLen;
    r.flags_ = flags_ | kParent;
    next = stack_len_ - 3;
  }
  // Fold the rest of the stack in from the right; the last parent is the root.
  for (int i = next; i >= 0; --i) {
    uint32_t cv[8];
    std::copy(r.cv_, r.cv_ + 8, cv);
    CompressInPlace(cv, r.block_, r.block_len_, counter, r.flags_);
    std::memcpy(r.block_, stack_[i], 32);
    for (int w = 0; w < 8; ++w) Store32(r.block_ + 32 + 4 * w, cv[w]);
    std::copy(key_, key_ + 8, r.cv_);
    r.block_len_ = kBlockLen;
    r.flags_ = flags_ | kParent;
    counter = 0;
  }
  return r;
}

Digest Hasher::Finalize() const {
  Digest d;
  Finalize(d);
  return d;
}

void Hasher::Finalize(std::span<uint8_t> out) const { FinalizeXof().Read(out); }

// The reader keeps the root's input; the counter of its compressions counts output blocks
// (the root is the only chunk or a parent, whose own counter is 0 either way).
OutputReader Hasher::FinalizeXof() const { return RootOutput(); }

Digest Hash(std::span<const uint8_t> input) { return Hasher().Update(input).Finalize(); }

Digest KeyedHash(std::span<const uint8_t, kKeyLen> key, std::span<const uint8_t> input) {
  return Hasher::Keyed(key).Update(input).Finalize();
}

void DeriveKey(std::string_view context, std::span<const uint8_t> material,
               std::span<uint8_t> out) {
  Hasher::DeriveKey(context).Update(material).Finalize(out);
}

}  // namespace blake3
