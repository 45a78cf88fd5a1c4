/*
 * Converts byte strings to and from base-58 text by long conversion over arrays of 32-bit limbs,
 * taking up to four bytes or five digits per step instead of one. Leading zero bytes add nothing
 * to a number's value, so both directions count them apart and carry them as '1' characters.
 * CheckEncode and CheckDecode wrap the same conversion with a version byte and four check bytes.
 * No mutable state is shared; working storage belongs to each call.
 */
#include "common/base58/base58.h"

// The low-level digest calls skip the provider look-up that the one-shot SHA256() pays on
// every call, which dominates the cost of a node ID's text form.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>
#include <cstring>

namespace base58 {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// 58^5 fits in 30 bits, so a limb times 2^32 plus a carry stays inside 64 bits.
constexpr uint64_t kLimbBase = 656356768ULL;
constexpr int kLimbDigits = 5;

// Inverts kAlphabet, with -1 for bytes that are not digits. The unsigned char cast, here and at
// the look-up, keeps characters above 127 from becoming negative indices.
constexpr std::array<int8_t, 256> MakeDigitTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 58; i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDigit = MakeDigitTable();

// Indexed by the number of digits in a group; the last entry equals kLimbBase.
constexpr uint64_t kPow58[] = {1, 58, 3364, 195112, 11316496, 656356768};

// Limb storage that stays on the stack for the sizes identifiers use.
class Limbs {
 public:
  // The inline words start uninitialised, so a limb must be written before it is read; callers
  // ensure this by reading only below their own used count. data_ may point into the object
  // itself, so a Limbs must not be copied or moved.
  explicit Limbs(size_t n) {
    if (n > kInline) {
      heap_.resize(n);
      data_ = heap_.data();
    } else {
      data_ = inline_.data();
    }
  }
  uint32_t* data() { return data_; }

 private:
  static constexpr size_t kInline = 64;
  std::array<uint32_t, kInline> inline_;
  std::vector<uint32_t> heap_;
  uint32_t* data_;
};

// The second round hashes the 32 raw digest bytes of the first, and only the first four bytes of
// its result are kept.
void Checksum(std::span<const uint8_t> data, uint8_t out[4]) {
  uint8_t first[SHA256_DIGEST_LENGTH];
  uint8_t second[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(first, &ctx);
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, first, sizeof first);
  SHA256_Final(second, &ctx);
  std::memcpy(out, second, 4);
}

}  // namespace

const errs::Error& ErrInvalidFormat() {
  static const errs::Error err = errs::New("invalid format: version and/or checksum bytes missing");
  return err;
}

const errs::Error& ErrChecksum() {
  static const errs::Error err = errs::New("checksum error");
  return err;
}

void AppendEncode(std::string& out, std::span<const uint8_t> data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) zeros++;
  out.append(zeros, '1');
  std::span<const uint8_t> rest = data.subspan(zeros);
  // Input made up of zero bytes is complete here; going on would read limbs[used - 1] with used
  // still 0.
  if (rest.empty()) return;

  // Base-58^5 limbs, least significant first.
  const size_t max_digits = rest.size() * 138 / 100 + 1;
  // 1.38 digits per byte is slightly above log(256)/log(58), about 1.366. For 32 bytes this gives
  // 45 digits and 11 limbs; up to 227 bytes stay within the inline storage.
  Limbs storage(max_digits / kLimbDigits + 2);
  uint32_t* limbs = storage.data();
  size_t used = 0;
  size_t pos = 0;
  // The first chunk takes the odd bytes so that the rest go four at a time.
  size_t chunk = rest.size() % 4 == 0 ? 4 : rest.size() % 4;
  while (pos < rest.size()) {
    uint64_t word = 0;
    for (size_t i = 0; i < chunk; i++) word = (word << 8) | rest[pos + i];
    // Must be a 64-bit shift, since a full chunk gives 2^32.
    const uint64_t mult = uint64_t{1} << (8 * chunk);
    pos += chunk;
    chunk = 4;
    uint64_t carry = word;
    for (size_t i = 0; i < used; i++) {
      uint64_t v = limbs[i] * mult + carry;
      limbs[i] = static_cast<uint32_t>(v % kLimbBase);
      carry = v / kLimbBase;
    }
    // The carry can reach about 2^32, several times kLimbBase, so one chunk may add two limbs.
    while (carry > 0) {
      limbs[used++] = static_cast<uint32_t>(carry % kLimbBase);
      carry /= kLimbBase;
    }
  }

  char group[kLimbDigits];
  // Most significant limb without leading zero digits.
  uint32_t top = limbs[used - 1];
  int n = 0;
  // The top limb is nonzero: rest begins with a nonzero byte and limbs are appended only while
  // carry is positive. Digits come out lowest first, so they are buffered and then reversed.
  while (top > 0) {
    group[n++] = kAlphabet[top % 58];
    top /= 58;
  }
  while (n > 0) out.push_back(group[--n]);
  // Lower limbs need all five digits, zeros included. The value 58^5 is held as limbs {0, 1} and
  // must print as "2" followed by "11111".
  for (size_t i = used - 1; i-- > 0;) {
    uint32_t v = limbs[i];
    for (int d = kLimbDigits - 1; d >= 0; d--) {
      group[d] = kAlphabet[v % 58];
      v /= 58;
    }
    out.append(group, kLimbDigits);
  }
}

std::string Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 138 / 100 + 1);
  AppendEncode(out, data);
  return out;
}

bool DecodeInto(std::string_view text, Bytes& out) {
  out.clear();
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') zeros++;
  std::string_view rest = text.substr(zeros);

  // Base-2^32 limbs, least significant first; each digit carries log2(58) < 5.86 bits.
  Limbs storage(rest.size() * 586 / 3200 + 2);
  uint32_t* limbs = storage.data();
  size_t used = 0;
  size_t pos = 0;
  while (pos < rest.size()) {
    const size_t n = std::min<size_t>(kLimbDigits, rest.size() - pos);
    uint64_t group = 0;
    for (size_t i = 0; i < n; i++) {
      int8_t d = kDigit[static_cast<unsigned char>(rest[pos + i])];
      if (d < 0) {
        out.clear();
        return false;
      }
      group = group * 58 + static_cast<uint64_t>(d);
    }
    pos += n;
    // The last group may be short: seven digits split into five and two, and the second step
    // multiplies by 58^2 = 3364.
    const uint64_t mult = kPow58[n];
    uint64_t carry = group;
    for (size_t i = 0; i < used; i++) {
      uint64_t v = limbs[i] * mult + carry;
      limbs[i] = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    while (carry > 0) {
      limbs[used++] = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
  }

  out.reserve(zeros + used * 4);
  out.assign(zeros, 0);
  bool started = false;
  for (size_t i = used; i-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      uint8_t b = static_cast<uint8_t>(limbs[i] >> shift);
      // Drops only the zero bytes above the number's highest nonzero byte. "2g" is 1 * 58 + 39 =
      // 97, a limb of 0x00000061, which yields the single byte 0x61.
      if (!started && b == 0) continue;
      started = true;
      out.push_back(b);
    }
  }
  return true;
}

Bytes Decode(std::string_view text) {
  Bytes out;
  DecodeInto(text, out);
  return out;
}

std::string CheckEncode(std::span<const uint8_t> payload, uint8_t version) {
  // Identifier payloads fit on the stack; only large ones take the heap.
  std::array<uint8_t, 128> stack;
  Bytes heap;
  uint8_t* buf = stack.data();
  const size_t n = payload.size() + 5;
  // Payloads of up to 123 bytes fit the stack buffer with the five added bytes.
  if (n > stack.size()) {
    heap.resize(n);
    buf = heap.data();
  }
  buf[0] = version;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(buf + 1, payload.data(), payload.size());
  Checksum(std::span<const uint8_t>(buf, payload.size() + 1), buf + payload.size() + 1);
  return Encode(std::span<const uint8_t>(buf, n));
}

errs::Result<Checked> CheckDecode(std::string_view text) {
  Bytes decoded;
  DecodeInto(text, decoded);
  // DecodeInto's result can be ignored because a rejected character leaves decoded empty, which
  // ends here as well. This check also keeps the size() - 4 below from wrapping.
  if (decoded.size() < 5) return errs::Unexpected(ErrInvalidFormat());
  uint8_t sum[4];
  Checksum(std::span<const uint8_t>(decoded.data(), decoded.size() - 4), sum);
  if (std::memcmp(sum, decoded.data() + decoded.size() - 4, 4) != 0) return errs::Unexpected(ErrChecksum());
  Checked out;
  out.version = decoded[0];
  out.payload.assign(decoded.begin() + 1, decoded.end() - 4);
  return out;
}

}  // namespace base58
