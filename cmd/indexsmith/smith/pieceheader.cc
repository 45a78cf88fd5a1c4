/*
 * Decodes a protobuf piece header, keeping the version, hash and algorithm and only checking the
 * rest. Control descends from the header through the order limit to the node address and its noise
 * info, each nested message with a Reader over its own bytes. A malformed field or a wrong
 * identifier length fails the readers on the way up and ends decoding. Invalid UTF-8 is instead
 * held back until the enclosing messages are read, so a structural failure found later takes
 * precedence.
 */
#include "cmd/indexsmith/smith/pieceheader.h"

#include "minwire/proto.h"
#include "platform/strfmt/strfmt.h"

namespace smith {
namespace {

using minwire::Key;
using minwire::kBytesType;
using minwire::kVarintType;
using minwire::Reader;
using minwire::Span;

const errs::Class kNodeID("node ID");
const errs::Class kPieceID("piece ID");
const errs::Class kSerial("serial number");
const errs::Class kPieceKey("piece key");

// The raw-byte parsers of the identifiers: exact lengths only.
errs::Error CheckID(const errs::Class& cls, const char* what, size_t have, size_t need) {
  if (have == need) return {};
  return cls.Newf("not enough bytes to make a {}; have {}, need {}", what, have, need);
}

// Decodes each sequence to its code point, with n as the number of continuation bytes. For e2 82
// ac, n is 2 and cp grows from 0x2 to 0x82 to 0x20ac.
bool ValidUTF8(Span s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so this rejects a cut-off sequence before it
    // is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; k++) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Rejects code points written longer than needed, those above the Unicode range, and
    // surrogates. For example, c0 af decodes to 0x2f, which fits in one byte.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Reads a nested message with body(reader); its failure ends the outer reader.
template <class F>
void Nested(Reader& outer, F body) {
  Span v;
  if (!outer.ReadView(v)) return;
  Reader r(v);
  if (errs::Error err = body(r)) outer.Fail(err);
}

// A nested message whose only failure after a clean read is invalid UTF-8: that failure is
// kept in utf8 (the first one only) so the outer message is read to its end first.
void NestedDeferUTF8(Reader& outer, errs::Error (*decode)(Reader&), errs::Error& utf8) {
  Nested(outer, [&](Reader& nr) {
    errs::Error err = decode(nr);
    // An error returned while the nested reader itself is still good can only be the held-back
    // UTF-8 one. Returning no error lets the outer loop continue.
    if (err && nr.Ok()) {
      if (!utf8) utf8 = err;
      return errs::Error();
    }
    return err;
  });
}

errs::Error DecodeNoiseInfo(Reader& r) {
  while (r.Next()) {
    // The key combines field number and wire type, so a known number with another wire type is
    // skipped as unknown.
    switch (r.Key()) {
      case Key(1, kVarintType): {
        int32_t proto = 0;
        r.ReadInt32(proto);
        break;
      }
      default:
        r.Skip();
    }
  }
  return r.Err();
}

errs::Error DecodeNodeAddress(Reader& r) {
  bool bad_utf8 = false;
  while (r.Next()) {
    switch (r.Key()) {
      case Key(2, kBytesType): {
        Span v;
        if (r.ReadView(v) && !ValidUTF8(v)) bad_utf8 = true;
        break;
      }
      case Key(3, kBytesType):
        Nested(r, DecodeNoiseInfo);
        break;
      default:
        r.Skip();
    }
  }
  if (!r.Ok()) return r.Err();
  if (bad_utf8) return errs::Newf("proto: field {} contains invalid UTF-8", strfmt::Quote(".address"));
  return {};
}

errs::Error DecodeOrderLimit(Reader& r) {
  errs::Error utf8;  // reported once the message has been read to its end
  // Checks only fields that are present: a missing piece ID passes, but an empty one has 0 bytes
  // and fails.
  auto id = [&](const errs::Class& cls, const char* what, size_t need) {
    Span v;
    if (!r.ReadView(v)) return;
    if (errs::Error err = CheckID(cls, what, v.size(), need)) r.Fail(err);
  };
  while (r.Next()) {
    switch (r.Key()) {
      case Key(1, kBytesType):
        id(kSerial, "serial number", 16);
        break;
      case Key(2, kBytesType):
      case Key(3, kBytesType):
      case Key(4, kBytesType):
        id(kNodeID, "node id", 32);
        break;
      case Key(5, kBytesType):
        id(kPieceID, "piece ID", 32);
        break;
      case Key(8, kBytesType):
      case Key(9, kBytesType):
      case Key(12, kBytesType): {
        timeutil::Time t;
        r.ReadTime(t);
        break;
      }
      case Key(11, kBytesType):
        NestedDeferUTF8(r, DecodeNodeAddress, utf8);
        break;
      case Key(13, kBytesType): {
        Span v;
        // Unlike the identifiers above, this key may be empty; otherwise it must be exactly 32
        // bytes.
        if (r.ReadView(v) && !v.empty() && v.size() != 32) {
          r.Fail(kPieceKey.Newf("invalid public key length {}", v.size()));
        }
        break;
      }
      default:
        r.Skip();  // limit, action, signature, metadata, and anything unknown
    }
  }
  if (!r.Ok()) return r.Err();
  return utf8;
}

}  // namespace

// Fields absent from the data keep their values, so a fresh header without an algorithm stays at
// SHA256. After an error, fields already read remain set.
errs::Error PieceHeader::Unmarshal(std::span<const uint8_t> data) {
  Reader r(data);
  errs::Error utf8;
  while (r.Next()) {
    switch (r.Key()) {
      case Key(1, kVarintType):
        r.ReadInt32(format_version);
        break;
      case Key(2, kBytesType):
        r.ReadBytes(hash);
        break;
      case Key(3, kBytesType): {
        timeutil::Time t;
        r.ReadTime(t);
        break;
      }
      case Key(5, kBytesType):
        // DecodeOrderLimit returns an address's UTF-8 error with its own reader still good, so the
        // same deferral works again at this level.
        NestedDeferUTF8(r, DecodeOrderLimit, utf8);
        break;
      case Key(6, kVarintType):
        r.ReadInt32(hash_algorithm);
        break;
      default:
        r.Skip();  // signature and unknown fields
    }
  }
  if (!r.Ok()) return r.Err();
  return utf8;
}

}  // namespace smith
