/*
 * Decodes fields through Reader, sizes and writes timestamp bodies, and holds the text, UTF-8 and
 * JSON fallback helpers. After Next yields a key, one read, Retain or Skip must consume the value,
 * or the following Next would take value bytes for a key. A failure keeps the first error and
 * empties the input, so a decoding loop simply ends and the caller must then look at Err. In
 * encoding, TimestampBodySize runs before WriteTimestampBody, which does no range or space check
 * of its own.
 */
#include "minwire/proto.h"

#include <fmt/format.h>

namespace minwire {

errs::Error ErrUnexpectedEOF() {
  static const errs::Error err = errs::New("unexpected EOF");
  return err;
}

errs::Error ErrCantSkip(int wire_type) { return errs::Newf("proto: can't skip unknown wire type {}", wire_type); }

errs::Error ErrInvalidWireFormat() {
  static const errs::Error err = errs::New("proto: cannot parse invalid wire-format data");
  return err;
}

// Seconds are judged before nanos, so a time wrong in both reports only its seconds. Doubled
// braces in the formats print as single ones.
errs::Error CheckTimestamp(int64_t seconds, int64_t nanos) {
  if (seconds < kMinTimestampSeconds) {
    return errs::Newf("timestamp: &Timestamp{{Seconds:{}, Nanos:{}}} before 0001-01-01", seconds, nanos);
  }
  if (seconds > kMaxTimestampSeconds) {
    return errs::Newf("timestamp: &Timestamp{{Seconds:{}, Nanos:{}}} after 10000-01-01", seconds, nanos);
  }
  if (nanos < 0 || nanos > 999999999) {
    return errs::Newf("timestamp: &Timestamp{{Seconds:{}, Nanos:{}}}: nanos not in range [0, 1e9)", seconds, nanos);
  }
  return {};
}

bool Reader::nextSlow() {
  VarintResult r = ConsumeVarint(in_);
  if (r.n < 0) {
    eof();
    return false;
  }
  key_ = r.value;
  in_ = in_.subspan(static_cast<size_t>(r.n));
  return true;
}

// Leaves in_ where it is and sets n to the size of the value alone, since Next has already
// consumed the key. On failure n stays unset, so callers must return before using it.
bool Reader::measure(size_t& n) {
  const WireType wt = Wire();
  switch (wt) {
    case kVarintType: {
      VarintResult r = ConsumeVarint(in_);
      if (r.n < 0) break;
      n = static_cast<size_t>(r.n);
      return true;
    }
    case kFixed64Type:
      if (in_.size() < 8) break;
      n = 8;
      return true;
    case kBytesType: {
      BytesResult r = ConsumeBytes(in_);
      if (r.n < 0) break;
      n = static_cast<size_t>(r.n);
      return true;
    }
    case kFixed32Type:
      if (in_.size() < 4) break;
      n = 4;
      return true;
    // The size includes the closing key. For group 1 followed by 10 05 0c, key 10 is a varint of
    // field 2, 05 its value, and 0c closes group 1, giving n = 3.
    case kStartGroupType: {
      // Iterative: a stack of open group numbers instead of recursion, so nesting depth is
      // bounded only by the input's length.
      std::vector<uint64_t> open{FieldNum()};
      size_t pos = 0;
      while (!open.empty()) {
        VarintResult k = ConsumeVarint(in_.subspan(pos));
        if (k.n < 0) {
          eof();
          return false;
        }
        pos += static_cast<size_t>(k.n);
        const WireType iwt = static_cast<WireType>(k.value & 7);
        const uint64_t inum = k.value >> 3;
        Span rest = in_.subspan(pos);
        switch (iwt) {
          case kStartGroupType:
            open.push_back(inum);
            continue;
          case kEndGroupType:
            // Groups must close innermost first; the loop condition guarantees that open has a
            // last element here.
            if (open.back() != inum) {
              Fail(ErrInvalidWireFormat());
              return false;
            }
            open.pop_back();
            continue;
          case kVarintType: {
            VarintResult r = ConsumeVarint(rest);
            if (r.n < 0) {
              eof();
              return false;
            }
            pos += static_cast<size_t>(r.n);
            continue;
          }
          case kFixed64Type:
          case kFixed32Type: {
            size_t w = iwt == kFixed64Type ? 8 : 4;
            if (rest.size() < w) {
              eof();
              return false;
            }
            pos += w;
            continue;
          }
          case kBytesType: {
            BytesResult r = ConsumeBytes(rest);
            if (r.n < 0) {
              eof();
              return false;
            }
            pos += static_cast<size_t>(r.n);
            continue;
          }
          default:
            Fail(ErrCantSkip(iwt));
            return false;
        }
      }
      n = pos;
      return true;
    }
    default:
      Fail(ErrCantSkip(wt));
      return false;
  }
  // Cases that break out of the switch, having found a truncated or malformed value, end here.
  eof();
  return false;
}

// Measuring comes first so that a failed field leaves out untouched. The key is written again from
// key_ because in_ already stands past it.
void Reader::Retain(Bytes& out) {
  size_t n;
  if (!measure(n)) return;
  AppendVarint(out, key_);
  out.insert(out.end(), in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
  in_ = in_.subspan(n);
}

// Call this between fields, with in_ at a key, because the copy starts by reading one. A failed
// Skip empties the copy and ends the loop, leaving this reader's position and error alone.
size_t Reader::CountKey(uint64_t key) const {
  Reader r(in_);
  size_t count = 0;
  while (r.Next()) {
    if (r.Key() == key) count++;
    r.Skip();
  }
  return count;
}

// Invalid text is still stored and Ok stays true, so the caller has to check InvalidUTF8
// separately.
void Reader::ReadUTF8String(std::string& v, const char* field) {
  Span s;
  if (!bytes(s)) return;
  v.assign(reinterpret_cast<const char*>(s.data()), s.size());
  if (!ValidUTF8(v)) NoteInvalidUTF8(field);
}

void Reader::Skip() {
  size_t n;
  if (!measure(n)) return;
  in_ = in_.subspan(n);
}

// Absent parts count as zero and a repeated part takes its last value. t is assigned only after
// both the nested decoding and the range check succeed.
void Reader::ReadTime(timeutil::Time& t) {
  Span body;
  if (!bytes(body)) return;
  Reader r(body);
  int64_t seconds = 0;
  int32_t nanos = 0;
  while (r.Next()) {
    switch (r.Key()) {
      case minwire::Key(1, kVarintType):
        r.ReadInt64(seconds);
        break;
      case minwire::Key(2, kVarintType):
        r.ReadInt32(nanos);
        break;
      default:
        r.Skip();
    }
  }
  if (!r.Ok()) return Fail(r.Err());
  if (errs::Error err = CheckTimestamp(seconds, nanos)) return Fail(err);
  t = timeutil::Time::Unix(seconds, nanos);
}

// Must count exactly what WriteTimestampBody writes. Each part costs one key byte plus its varint:
// 300 seconds and 5 nanos give 3 + 2 = 5. An error already in err is kept.
size_t TimestampBodySize(const timeutil::Time& t, errs::Error& err) {
  const int64_t sec = t.Unix();
  const int32_t nanos = t.Nanosecond();
  if (sec < kMinTimestampSeconds || sec > kMaxTimestampSeconds) {
    if (!err) err = CheckTimestamp(sec, nanos);
    return 0;
  }
  size_t n = 0;
  if (sec != 0) n += 1 + SizeVarint(static_cast<uint64_t>(sec));
  if (nanos != 0) n += 1 + SizeVarint(static_cast<uint64_t>(static_cast<int64_t>(nanos)));
  return n;
}

uint8_t* WriteTimestampBody(uint8_t* p, const timeutil::Time& t) {
  const int64_t sec = t.Unix();
  const int32_t nanos = t.Nanosecond();
  // 0x08 and 0x10 are the varint keys of fields 1 and 2; negative seconds take ten bytes after the
  // key.
  if (sec != 0) {
    *p++ = 0x08;
    p = WriteVarint(p, static_cast<uint64_t>(sec));
  }
  if (nanos != 0) {
    *p++ = 0x10;
    p = WriteVarint(p, static_cast<uint64_t>(static_cast<int64_t>(nanos)));
  }
  return p;
}

}  // namespace minwire

namespace minwire {

void TextBytes(std::string& out, Span v) {
  out.push_back('"');
  for (uint8_t c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Three octal digits are always written, so a digit that follows cannot be read as part of
        // the escape: byte 1 then '7' becomes \0017.
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\{:03o}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void TextDouble(std::string& out, double v) { out += fmt::format("{}", v); }

// The epoch itself prints as {}, and the space appears only when both parts do.
void TextTime(std::string& out, const timeutil::Time& t) {
  out += "{";
  bool sep = false;
  if (t.Unix() != 0) {
    out += fmt::format("seconds:{}", t.Unix());
    sep = true;
  }
  if (t.Nanosecond() != 0) out += fmt::format("{}nanos:{}", sep ? " " : "", t.Nanosecond());
  out += "}";
}

}  // namespace minwire

namespace minwire {

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      // Reached by stray continuation bytes, by c0 and c1, which could only start overlong forms,
      // and by f5 upwards.
      return false;
    }
    // Keeps the reads of the following bytes inside the string.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; k++) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

errs::Error ErrInvalidUTF8(std::string_view field_name) {
  return errs::Newf("proto: field \"{}\" contains invalid UTF-8", field_name);
}

}  // namespace minwire

namespace minwire {

errs::Result<std::string> ProtoMessage::JSONMarshal() const {
  return errs::Unexpected(errs::Newf("json: no JSON mapping for message {}", FullName()));
}

// Fails without calling Reset, so the message keeps its contents.
errs::Error ProtoMessage::JSONUnmarshal(std::string_view) {
  return errs::Newf("json: no JSON mapping for message {}", FullName());
}

}  // namespace minwire
