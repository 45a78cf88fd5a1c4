// A test-only writer of storage node log files: pieces with real footers (a protobuf piece
// header with a SHA-256 or BLAKE3 hash), each followed by its 64-byte record, and garbage.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hashstore/record.h"
#include "platform/blake3/blake3.h"

namespace smith::testing {

using Bytes = std::vector<uint8_t>;

inline void Varint(Bytes& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}
inline void Tag(Bytes& b, int field, int wt) { Varint(b, static_cast<uint64_t>(field << 3 | wt)); }
inline void Field(Bytes& b, int field, const Bytes& v) {
  Tag(b, field, 2);
  Varint(b, v.size());
  b.insert(b.end(), v.begin(), v.end());
}
inline void VarField(Bytes& b, int field, uint64_t v) {
  Tag(b, field, 0);
  Varint(b, v);
}
inline Bytes Timestamp(int64_t seconds) {
  Bytes t;
  VarField(t, 1, static_cast<uint64_t>(seconds));
  return t;
}

struct HeaderOpts {
  int algorithm = 0;          // 0 SHA-256, 1 BLAKE3, others hash with SHA-256
  bool corrupt_hash = false;  // store a wrong digest
  size_t node_id_len = 32;    // the order limit's storage node ID length
  bool bad_address_utf8 = false;
};

inline Bytes Digest(const Bytes& data, int algorithm) {
  if (algorithm == 1) {
    auto d = blake3::Hasher().Update(std::span<const uint8_t>(data)).Finalize();
    return Bytes(d.begin(), d.end());
  }
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

inline Bytes PieceHeaderBytes(const Bytes& data, const hashstore::PieceID& key, const HeaderOpts& o) {
  Bytes limit;
  Field(limit, 1, Bytes(16, 0x11));
  Field(limit, 2, Bytes(32, 0x22));
  Field(limit, 4, Bytes(o.node_id_len, 0x44));
  Field(limit, 5, Bytes(key.begin(), key.end()));
  VarField(limit, 6, 1 << 20);
  VarField(limit, 7, 1);
  Field(limit, 8, Timestamp(1700000000));
  Field(limit, 9, Timestamp(1700003600));
  Field(limit, 10, Bytes(64, 0x55));
  if (o.bad_address_utf8) {
    Bytes addr;
    Field(addr, 2, Bytes{'a', 0xff, 'b'});
    Field(limit, 11, addr);
  }
  Field(limit, 12, Timestamp(1699990000));
  Field(limit, 13, Bytes());
  Bytes h;
  VarField(h, 1, 1);
  Bytes digest = Digest(data, o.algorithm);
  if (o.corrupt_hash) digest[0] ^= 1;
  Field(h, 2, digest);
  Field(h, 3, Timestamp(1700000001));
  Field(h, 4, Bytes(64, 0x66));
  Field(h, 5, limit);
  if (o.algorithm != 0) VarField(h, 6, static_cast<uint64_t>(o.algorithm));
  return h;
}

class LogWriter {
 public:
  explicit LogWriter(uint64_t log) : log_(log) {}

  // Appends a piece with its footer and record; returns the record written.
  hashstore::Record Piece(const hashstore::PieceID& key, size_t data_len, HeaderOpts o = {}, uint32_t expires = 0,
                          uint64_t record_log = UINT64_MAX) {
    Bytes data(data_len);
    for (auto& c : data) c = static_cast<uint8_t>(rng_());
    Bytes header = PieceHeaderBytes(data, key, o);
    last_digest_ = Digest(data, o.algorithm == 1 ? 1 : 0);
    Bytes footer(512, 0);
    footer[0] = static_cast<uint8_t>(header.size() >> 8);
    footer[1] = static_cast<uint8_t>(header.size());
    std::copy(header.begin(), header.end(), footer.begin() + 2);
    hashstore::Record r;
    r.Key = key;
    r.Offset = bytes_.size();
    r.Log = record_log == UINT64_MAX ? log_ : record_log;
    r.Length = static_cast<uint32_t>(data.size() + footer.size());
    r.Created = 20000;
    r.Expires.value = expires;
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    bytes_.insert(bytes_.end(), footer.begin(), footer.end());
    Raw(r);
    return r;
  }
  // Appends a record block as given (it may lie about its piece).
  void Raw(const hashstore::Record& r) {
    std::array<std::byte, 64> b;
    r.WriteTo(b);
    for (auto c : b) bytes_.push_back(static_cast<uint8_t>(c));
  }
  // Appends raw bytes, for pieces with hand-made footers.
  void Append(const Bytes& b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void Garbage(size_t n) {
    for (size_t i = 0; i < n; i++) bytes_.push_back(static_cast<uint8_t>(rng_()));
  }
  void Truncate(size_t n) { bytes_.erase(bytes_.end() - static_cast<std::ptrdiff_t>(std::min(n, bytes_.size())), bytes_.end()); }
  size_t Size() const { return bytes_.size(); }
  // The true digest of the last piece's data, in lower-case hexadecimal.
  std::string LastDigestHex() const {
    std::string s;
    for (uint8_t c : last_digest_) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
    return s;
  }

  void Write(const std::string& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  uint64_t log_;
  Bytes bytes_;
  Bytes last_digest_;
  std::mt19937_64 rng_{42};
};

inline hashstore::PieceID Key(uint64_t n) {
  hashstore::PieceID k{};
  for (int i = 0; i < 32; i++) k[i] = static_cast<uint8_t>((n * 0x9e3779b97f4a7c15ull) >> ((i % 8) * 8)) ^ static_cast<uint8_t>(i);
  return k;
}

}  // namespace smith::testing
