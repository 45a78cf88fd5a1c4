// BLAKE3: plain hashing, keyed hashing and key derivation, each with extended output.
//
// Hasher is an incremental hasher: feed it with Update in pieces of any size, then read the
// digest with Finalize (32 bytes) or any number of bytes with Finalize(span) / FinalizeXof.
// Finalizing does not change the state, so more input may follow. Large updates hash many
// chunks at once with SSE4.1 or AVX2 when the processor has them (chosen at run time).
//
// A Hasher is a plain value (about 1.9 KiB, no heap); one instance must not be used from two
// threads at once.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace blake3 {

inline constexpr size_t kOutLen = 32;
inline constexpr size_t kKeyLen = 32;

using Digest = std::array<uint8_t, kOutLen>;
using Key = std::array<uint8_t, kKeyLen>;

// Reads the extended output of a finalized hash, from position 0 onwards.
class OutputReader {
 public:
  // Fills `out` with the next out.size() bytes of output.
  void Read(std::span<uint8_t> out);
  // Moves to an absolute position in the output stream.
  void Seek(uint64_t position) { position_ = position; }
  uint64_t Position() const { return position_; }

 private:
  friend class Hasher;
  uint32_t cv_[8] = {};
  uint8_t block_[64] = {};
  uint8_t block_len_ = 0;
  uint8_t flags_ = 0;
  uint64_t position_ = 0;
};

class Hasher {
 public:
  // The plain (unkeyed) hash.
  Hasher();
  // The keyed hash (a MAC / PRF) under a 32-byte key.
  static Hasher Keyed(std::span<const uint8_t, kKeyLen> key);
  // Key derivation: the context string should be hardcoded, globally unique and
  // application-specific; the key material is then fed with Update.
  static Hasher DeriveKey(std::string_view context);

  Hasher& Update(std::span<const uint8_t> input);
  Hasher& Update(std::string_view input) {
    return Update(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  }

  Digest Finalize() const;
  // Writes out.size() bytes of extended output; the first 32 are the digest.
  void Finalize(std::span<uint8_t> out) const;
  OutputReader FinalizeXof() const;

  // Back to the state right after construction (same mode and key), input forgotten.
  void Reset();

 private:
  Hasher(const uint32_t key[8], uint8_t flags);
  void MergeStack(uint64_t total_chunks);
  void PushCv(const uint8_t cv[32], uint64_t chunk_counter);
  void FinishChunk();
  OutputReader RootOutput() const;

  struct ChunkState {
    uint32_t cv[8];
    uint64_t counter;
    uint8_t buf[64];
    uint8_t buf_len;
    uint8_t blocks_done;
    size_t Len() const { return size_t(blocks_done) * 64 + buf_len; }
  };

  uint32_t key_[8];
  uint8_t flags_;
  uint8_t stack_len_ = 0;
  ChunkState chunk_;
  // Chaining values of complete subtrees, largest first; 54 levels cover 2^64 bytes, plus one
  // for the entry that waits for its lazy merge.
  uint8_t stack_[55][32];
};

// One-shot forms.
Digest Hash(std::span<const uint8_t> input);
Digest KeyedHash(std::span<const uint8_t, kKeyLen> key, std::span<const uint8_t> input);
// Derives out.size() bytes of key from `material` under `context`.
void DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace blake3
