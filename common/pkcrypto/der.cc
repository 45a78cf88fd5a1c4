/*
 * Takes a DER certificate apart by slicing the caller's bytes. Read consumes one element from the
 * front of a view and Expect adds a tag check; SplitCertificate and ParseExtensions go down a
 * level by reading from an element's content. The `tbs`, `signature` and `spki` views point into
 * the input, which must outlive them, while the algorithm text and the extensions are copies.
 */
#include "common/pkcrypto/der.h"

namespace pkcrypto::der {

std::optional<TLV> Read(ByteView& in) {
  if (in.size() < 2) return std::nullopt;
  uint8_t tag = in[0];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // high tag numbers never appear here
  size_t header = 2;
  size_t len = in[1];
  // Long form: the low seven bits count the length bytes that follow. For 0x82 0x01 0x00, `n` is
  // 2, `len` becomes 256 and `header` 4. A count of 0 would be the indefinite form, which DER
  // forbids.
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; i++) len = (len << 8) | in[2 + i];
    // Shortest form only.
    if (len < 0x80 || (n > 1 && in[2] == 0)) return std::nullopt;
    header += n;
  }
  // `header` is already known to fit, so the subtraction cannot wrap, whereas `header + len` could
  // where size_t has 32 bits.
  if (in.size() - header < len) return std::nullopt;
  TLV t{tag, in.subspan(header, len), in.subspan(0, header + len)};
  in = in.subspan(header + len);
  return t;
}

std::optional<std::string> OIDText(ByteView c) {
  if (c.empty() || (c.back() & 0x80)) return std::nullopt;
  std::string out;
  uint64_t v = 0;
  bool first = true;
  size_t digits = 0;
  for (uint8_t b : c) {
    if (digits == 0 && b == 0x80) return std::nullopt;  // non-minimal
    if (++digits > 9) return std::nullopt;              // beyond 63 bits
    v = (v << 7) | (b & 0x7f);
    if (b & 0x80) continue;
    if (first) {
      // The first number packs two arcs as 40 * a + b, with `a` at most 2. So 42 gives "1.2", and
      // 1079 gives "2.999".
      uint64_t a = v < 80 ? v / 40 : 2;
      out = std::to_string(a) + "." + std::to_string(v - a * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
    digits = 0;
  }
  return out;
}

namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOID = 0x06;
constexpr uint8_t kBoolean = 0x01;

// `in` has moved on even when the tag is wrong, so optional fields are read with Read and their
// tag is inspected afterwards.
std::optional<TLV> Expect(ByteView& in, uint8_t tag) {
  auto t = Read(in);
  if (!t || t->tag != tag) return std::nullopt;
  return t;
}

bool ParseExtensions(ByteView in, std::vector<Extension>* out) {
  auto seq = Expect(in, kSequence);
  if (!seq || !in.empty()) return false;
  ByteView list = seq->content;
  while (!list.empty()) {
    auto ext = Expect(list, kSequence);
    if (!ext) return false;
    ByteView body = ext->content;
    auto oid = Expect(body, kOID);
    if (!oid) return false;
    auto text = OIDText(oid->content);
    if (!text) return false;
    Extension e;
    e.id = std::move(*text);
    auto next = Read(body);
    if (!next) return false;
    // The critical flag is optional. When it is absent, `next` already holds the value and
    // `critical` keeps its default.
    if (next->tag == kBoolean) {
      if (next->content.size() != 1) return false;
      e.critical = next->content[0] != 0;
      next = Read(body);
      if (!next) return false;
    }
    if (next->tag != kOctetString || !body.empty()) return false;
    e.value.assign(next->content.begin(), next->content.end());
    out->push_back(std::move(e));
  }
  return true;
}

}  // namespace

std::optional<CertificateParts> SplitCertificate(ByteView der) {
  ByteView in = der;
  auto cert = Expect(in, kSequence);
  if (!cert || !in.empty()) return std::nullopt;
  ByteView body = cert->content;
  auto tbs = Expect(body, kSequence);
  auto alg = tbs ? Expect(body, kSequence) : std::nullopt;
  auto sig = alg ? Expect(body, kBitString) : std::nullopt;
  // The first byte of a BIT STRING counts unused bits; a signature is whole bytes, so it must be
  // 0.
  if (!sig || !body.empty() || sig->content.empty() || sig->content[0] != 0) return std::nullopt;

  CertificateParts parts;
  {
    ByteView a = alg->content;
    auto oid = Expect(a, kOID);
    if (!oid) return std::nullopt;
    auto text = OIDText(oid->content);
    if (!text) return std::nullopt;
    parts.signature_algorithm = std::move(*text);
  }
  // The signature covers the element with its header, hence `whole` and not `content`.
  parts.tbs = tbs->whole;
  parts.signature = sig->content.subspan(1);

  ByteView t = tbs->content;
  auto first = Read(t);
  if (!first) return std::nullopt;
  if (first->tag == 0xa0) {  // [0] EXPLICIT version
    ByteView v = first->content;
    auto n = Expect(v, kInteger);
    if (!n || n->content.size() != 1 || n->content[0] > 2 || !v.empty()) return std::nullopt;
    // The encoded number is one less than the version: 2 means version 3.
    parts.version = n->content[0] + 1;
    first = Read(t);
  }
  if (!first || first->tag != kInteger) return std::nullopt;  // serial number
  for (int i = 0; i < 4; i++) {  // signature algorithm, issuer, validity, subject
    if (!Expect(t, kSequence)) return std::nullopt;
  }
  auto spki = Expect(t, kSequence);
  if (!spki) return std::nullopt;
  parts.spki = spki->whole;
  while (!t.empty()) {
    auto opt = Read(t);
    if (!opt) return std::nullopt;
    // Tag 0xa3 is the [3] field with the extensions; other trailing fields are stepped over.
    if (opt->tag == 0xa3 && !ParseExtensions(opt->content, &parts.extensions)) return std::nullopt;
  }
  return parts;
}

}  // namespace pkcrypto::der
