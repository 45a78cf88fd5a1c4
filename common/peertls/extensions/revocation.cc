/*
 * Encodes, decodes, signs and checks a revocation record. Marshal writes a fixed type description,
 * then a length-prefixed message in which a field is announced by its distance from the previous
 * one and zero or empty fields are left out; Unmarshal walks the same layout through Reader.
 * Signatures do not cover that encoding: Sign and Verify both work on the digest from TBSBytes,
 * which takes in only KeyHash and Timestamp. The two fields must therefore be set before Sign and
 * stay unchanged until Verify.
 */
#include "common/peertls/extensions/revocation.h"

#include <cstring>

namespace extensions {

const errs::Class kErrRevocation("revocation processing");

namespace {

// The type description every encoded record starts with.
constexpr uint8_t kTypeDescription[65] = {
    0x40, 0xff, 0x81, 0x03, 0x01, 0x01, 0x0a, 'R',  'e',  'v',  'o',  'c',  'a',  't',  'i',  'o',  'n',
    0x01, 0xff, 0x82, 0x00, 0x01, 0x03, 0x01, 0x09, 'T',  'i',  'm',  'e',  's',  't',  'a',  'm',  'p',
    0x01, 0x04, 0x00, 0x01, 0x07, 'K',  'e',  'y',  'H',  'a',  's',  'h',  0x01, 0x0a, 0x00, 0x01, 0x09,
    'S',  'i',  'g',  'n',  'a',  't',  'u',  'r',  'e',  0x01, 0x0a, 0x00, 0x00, 0x00,
};
static_assert(sizeof(kTypeDescription) == 65);

constexpr uint64_t kTypeID = 130;  // signed 65

// Values below 128 take one byte. Larger ones take a count byte, 256 minus the number of value
// bytes, then the value with its high byte first: 130 becomes ff 82 and 400 becomes fe 01 90.
void PutUint(pkcrypto::Bytes& out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<uint8_t>(v));
    return;
  }
  uint8_t buf[8];
  int n = 0;
  while (v > 0) {
    // Filling from the end of the buffer puts the low byte last and leaves no leading zero bytes.
    buf[7 - n++] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  out.push_back(static_cast<uint8_t>(256 - n));
  out.insert(out.end(), buf + 8 - n, buf + 8);
}

// Maps small values of either sign to small unsigned ones: 1 gives 2, -1 gives 1, -300 gives 599.
// Adding 1 before negating keeps INT64_MIN from overflowing; it maps to the largest uint64_t.
uint64_t ZigZag(int64_t v) {
  return v >= 0 ? static_cast<uint64_t>(v) << 1 : ((static_cast<uint64_t>(-(v + 1))) << 1) | 1;
}

void PutBytes(pkcrypto::Bytes& out, const pkcrypto::Bytes& b) {
  PutUint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

errs::Error Eof() { return kErrRevocation.New("unexpected EOF"); }
errs::Error Invalid() { return kErrRevocation.New("invalid revocation encoding"); }

// A cursor over bytes it does not own. Each advance of pos_ is checked against left() first, so
// pos_ never passes the end and left() cannot wrap below zero.
class Reader {
 public:
  explicit Reader(pkcrypto::ByteView data) : data_(data) {}
  size_t left() const { return data_.size() - pos_; }

  errs::Error Uint(uint64_t* v) {
    if (left() == 0) return Eof();
    uint8_t b = data_[pos_++];
    if (b < 128) {
      *v = b;
      return errs::Error();
    }
    // b is at least 128 here, so n lies between 1 and 128; more than 8 bytes would not fit a
    // uint64_t. For ff n is 1, for f7 it is 9 and refused.
    size_t n = 256 - b;
    if (n > 8) return kErrRevocation.New("encoded unsigned integer out of range");
    if (left() < n) return Eof();
    uint64_t x = 0;
    for (size_t i = 0; i < n; i++) x = (x << 8) | data_[pos_++];
    *v = x;
    return errs::Error();
  }

  errs::Error Bytes(pkcrypto::Bytes* out) {
    uint64_t n;
    if (errs::Error err = Uint(&n)) return err;
    // Comparing with left() before any arithmetic keeps a huge announced length from overflowing
    // pos_ + n.
    if (n > left()) return kErrRevocation.Newf("invalid hash length: {}", n);
    out->assign(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return errs::Error();
  }

  bool Skip(size_t n) {
    if (left() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  pkcrypto::ByteView data_;
  size_t pos_ = 0;
};

}  // namespace

// last holds the number of the field written before, so a signature straight after a timestamp
// gets delta 3 - 1 = 2.
pkcrypto::Bytes Revocation::Marshal() const {
  pkcrypto::Bytes msg;
  msg.reserve(16 + KeyHash.size() + Signature.size());
  PutUint(msg, kTypeID);
  uint64_t last = 0;
  if (Timestamp != 0) {
    PutUint(msg, 1 - last);
    PutUint(msg, ZigZag(Timestamp));
    last = 1;
  }
  if (!KeyHash.empty()) {
    PutUint(msg, 2 - last);
    PutBytes(msg, KeyHash);
    last = 2;
  }
  if (!Signature.empty()) {
    PutUint(msg, 3 - last);
    PutBytes(msg, Signature);
  }
  // A zero delta ends the field list, which is why a real field never has delta 0.
  msg.push_back(0);

  pkcrypto::Bytes out(std::begin(kTypeDescription), std::end(kTypeDescription));
  // The length covers the type id through the closing zero; an empty record gives 3, for ff 82 00.
  PutUint(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

errs::Error Revocation::Unmarshal(pkcrypto::ByteView data) {
  if (data.size() < sizeof(kTypeDescription)) return Eof();
  if (std::memcmp(data.data(), kTypeDescription, sizeof(kTypeDescription)) != 0) return Invalid();
  Reader r(data.subspan(sizeof(kTypeDescription)));
  uint64_t length;
  if (errs::Error err = r.Uint(&length)) return err;
  if (length != r.left()) return Invalid();
  uint64_t type;
  if (errs::Error err = r.Uint(&type)) return err;
  if (type != kTypeID) return Invalid();

  // Fields missing from the message keep their defaults here, so decoding also clears what the old
  // record held in them.
  Revocation rev;
  uint64_t field = 0;
  while (true) {
    uint64_t delta;
    if (errs::Error err = r.Uint(&delta)) return err;
    if (delta == 0) break;
    // Testing delta alone first keeps field + delta from wrapping around for a huge delta.
    if (delta > 3 || field + delta > 3) return kErrRevocation.New("invalid field");
    field += delta;
    switch (field) {
      case 1: {
        uint64_t u;
        if (errs::Error err = r.Uint(&u)) return err;
        // Undoes ZigZag: an odd value is halved and complemented, so 599 gives ~299, which is
        // -300.
        rev.Timestamp = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
        break;
      }
      case 2:
        if (errs::Error err = r.Bytes(&rev.KeyHash)) return err;
        break;
      case 3:
        if (errs::Error err = r.Bytes(&rev.Signature)) return err;
        break;
    }
  }
  *this = std::move(rev);
  return errs::Error();
}

std::array<uint8_t, 32> Revocation::TBSBytes() const {
  pkcrypto::Bytes data(KeyHash);
  // Seven bits go into each byte, so 64 bits need at most 10 bytes; unused ones stay zero and are
  // hashed too.
  uint8_t varint[10] = {};
  uint64_t v = ZigZag(Timestamp);
  size_t i = 0;
  // Low groups come first, with the high bit set on all but the last byte: 599 becomes d7 04.
  while (v >= 0x80) {
    varint[i++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  varint[i] = static_cast<uint8_t>(v);
  data.insert(data.end(), varint, varint + 10);
  return pkcrypto::SHA256(data);
}

errs::Error Revocation::Sign(const pkcrypto::PrivateKey& key) {
  auto tbs = TBSBytes();
  auto sig = pkcrypto::HashAndSign(key, tbs);
  if (!sig) return sig.error();
  // Reached only when signing worked, so a failed call keeps the earlier signature.
  Signature = std::move(*sig);
  return errs::Error();
}

errs::Error Revocation::Verify(const pkcrypto::Certificate& ca) const {
  if (!ca.Public()) return pkcrypto::kErrUnsupportedKey.New("<nil>");
  auto tbs = TBSBytes();
  return pkcrypto::HashAndVerifySignature(ca.Public(), tbs, Signature);
}

}  // namespace extensions
