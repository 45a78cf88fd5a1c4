/*
 * Encodes frames to bytes and parses them back, rebuilds packets from a byte source and batches
 * outgoing frames for a sink. On the way in, ReadPacketUsing parses frames from a backing buffer,
 * copies their data into a packet and reads more when a frame is incomplete. On the way out,
 * WriteFrame appends to a buffer that is sent at a threshold or on Flush. Parsed frames are views
 * into the input, so the input must outlive them.
 */
#include "vrel/vrelwire/wire.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vrel/vrel.h"
#include "vrel/vrelerr/vrelerr.h"

namespace vrelwire {

namespace {
// Smallest free tail offered to a source read. It is also the fixed part of buffer growth, so
// capacity runs 0, 4096, 12288, 28672.
constexpr size_t kMinFree = 4096;
constexpr size_t kOverflowSlack = 28;  // largest frame header beyond the data
constexpr int kMaxEmptyReads = 100;
}  // namespace

std::string KindString(Kind k) {
  switch (k) {
    case Kind::Invoke: return "Invoke";
    case Kind::Message: return "Message";
    case Kind::Error: return "Error";
    case Kind::Cancel: return "Cancel";
    case Kind::Close: return "Close";
    case Kind::CloseSend: return "CloseSend";
    case Kind::InvokeMetadata: return "InvokeMetadata";
  }
  return fmt::format("Kind({})", static_cast<unsigned>(k));
}

std::string ID::String() const { return fmt::format("<id s:{} m:{}>", Stream, Message); }

std::string Frame::String() const {
  return fmt::format("<frm s:{} m:{} data:{} kind:{} done:{}>", Id.Stream, Id.Message, Data.size(),
                     KindString(kind), Done);
}

std::string Packet::String() const {
  return fmt::format("<pkt s:{} m:{} data:{} kind:{}>", Id.Stream, Id.Message, Data.size(), KindString(kind));
}

// Seven bits go out per byte, lowest first, with 0x80 set while more follow: 300 becomes 0xAC
// 0x02.
void AppendVarint(std::vector<uint8_t>& buf, uint64_t x) {
  while (x >= 0x80) {
    buf.push_back(static_cast<uint8_t>((x & 0x7F) | 0x80));
    x >>= 7;
  }
  buf.push_back(static_cast<uint8_t>(x));
}

size_t VarintSize(uint64_t x) {
  size_t n = 1;
  while (x >= 0x80) {
    x >>= 7;
    ++n;
  }
  return n;
}

void AppendFrame(std::vector<uint8_t>& buf, const Frame& fr) {
  // The kind sits in bits 1 to 6, between the done and control bits: a done Message (2) gives
  // 0x05, a done control Cancel (4) gives 0x89.
  uint8_t flags = static_cast<uint8_t>((static_cast<uint8_t>(fr.kind) << 1) & 0x7E);
  if (fr.Done) flags |= 0x01;
  if (fr.Control) flags |= 0x80;
  buf.push_back(flags);
  AppendVarint(buf, fr.Id.Stream);
  AppendVarint(buf, fr.Id.Message);
  AppendVarint(buf, fr.Data.size());
  buf.insert(buf.end(), fr.Data.begin(), fr.Data.end());
}

VarintResult ReadVarint(std::span<const uint8_t> data) {
  VarintResult r;
  r.rest = data;
  uint64_t value = 0;
  for (size_t i = 0; i < data.size() && i < 10; ++i) {
    uint8_t b = data[i];
    // Nine bytes carry 63 bits, so the tenth can add just bit 63. Its bits 1 to 6 are ignored, but
    // a set continuation bit is an error.
    if (i == 9) {
      if (b & 0x80) {
        r.err = vrel::kError.New("varint too long");
        return r;
      }
      value |= static_cast<uint64_t>(b & 1) << 63;
    } else {
      value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b & 0x80) continue;
    }
    r.value = value;
    r.complete = true;
    r.rest = data.subspan(i + 1);
    return r;
  }
  return r;
}

FrameResult ParseFrame(std::span<const uint8_t> data) {
  FrameResult r;
  r.rest = data;
  if (data.size() < 4) return r;
  uint8_t flags = data[0];
  auto rest = data.subspan(1);
  uint64_t vals[3];
  for (uint64_t& v : vals) {
    VarintResult vr = ReadVarint(rest);
    if (vr.err) {
      r.err = vr.err;
      return r;
    }
    if (!vr.complete) return r;
    v = vr.value;
    rest = vr.rest;
  }
  // Comparing the claimed length with what is left, with no addition, cannot overflow, and it
  // keeps subspan within bounds for any 64-bit length.
  if (vals[2] > rest.size()) return r;
  r.frame.Done = (flags & 0x01) != 0;
  r.frame.kind = static_cast<Kind>((flags & 0x7E) >> 1);
  r.frame.Control = (flags & 0x80) != 0;
  r.frame.Id = ID{vals[0], vals[1]};
  r.frame.Data = rest.subspan(0, vals[2]);
  r.rest = rest.subspan(vals[2]);
  r.complete = true;
  return r;
}

std::pair<std::span<const uint8_t>, std::span<const uint8_t>> SplitData(std::span<const uint8_t> data, int64_t n) {
  if (n > 0 && static_cast<uint64_t>(n) < data.size()) {
    return {data.subspan(0, n), data.subspan(n)};
  }
  return {data, {}};
}

void AppendError(std::vector<uint8_t>& buf, const errs::Error& err) {
  uint64_t code = vrelerr::Code(err);
  for (int i = 7; i >= 0; --i) buf.push_back(static_cast<uint8_t>(code >> (8 * i)));
  if (err) buf.insert(buf.end(), err.Text().begin(), err.Text().end());
}

std::vector<uint8_t> MarshalError(const errs::Error& err) {
  std::vector<uint8_t> buf;
  AppendError(buf, err);
  return buf;
}

errs::Error UnmarshalError(std::span<const uint8_t> data) {
  if (data.size() < 8) {
    return errs::New(std::string(data.begin(), data.end()) + " (vrelwire note: invalid error data)");
  }
  uint64_t code = 0;
  for (int i = 0; i < 8; ++i) code = (code << 8) | data[i];
  errs::Error err = errs::New(std::string(data.begin() + 8, data.end()));
  err = vrelerr::WithCode(err, code);
  return err;
}

Reader::Reader(Source& src, ReaderOptions opts)
    : src_(src),
      max_(opts.MaximumBufferSize > 0 ? static_cast<size_t>(opts.MaximumBufferSize) : kDefaultMaximumBufferSize) {}

errs::Result<size_t> Reader::ReadSome(std::span<uint8_t> room) {
  for (int i = 0; i < kMaxEmptyReads; ++i) {
    auto n = src_.Read(room);
    if (!n) return n;
    if (*n > 0) return n;
  }
  return errs::Unexpected(vrel::kInternalError.Wrap(errs::New("multiple Read calls return no data or error")));
}

errs::Result<Packet> Reader::ReadPacketUsing(std::vector<uint8_t> buf) {
  Packet pkt;
  if (partial_) {
    pkt = std::move(*partial_);
    partial_.reset();
  } else {
    pkt.Data = std::move(buf);
    pkt.Data.clear();
  }
  for (;;) {
    FrameResult fr = ParseFrame(std::span<const uint8_t>(buf_.get() + cur_off_, cur_len_));
    if (fr.err) return errs::Unexpected(vrel::kProtocolError.Wrap(fr.err));
    if (fr.complete) {
      cur_off_ = static_cast<size_t>(fr.rest.data() - buf_.get());
      cur_len_ = fr.rest.size();
      // Bytes are left where they are until more input is needed, so a run of buffered frames is
      // parsed without moving memory.
      buf_len_ = 0;
      const Frame& f = fr.frame;
      pkt.Control = pkt.Control || f.Control;
      // id_ is the lowest ID still allowed: the open packet's own, or after a done frame the one
      // following it. After {1,1} is done it is {1,2}, so a second {1,1} fails here.
      if (f.Id.Less(id_) || exhausted_) {
        return errs::Unexpected(
            vrel::kProtocolError.Newf("id monotonicity violation (fr:{} r:{})", f.Id.String(), id_.String()));
      }
      // An empty pkt.Id means no packet is open. ID{} can't clash with an accepted one, since id_
      // starts at {1,1} and never goes down.
      if (f.Id == id_ && !(pkt.Id == ID{})) {
        if (f.kind != pkt.kind) {
          return errs::Unexpected(
              vrel::kProtocolError.Newf("packet kind change (fr:{} pkt:{})", KindString(f.kind), KindString(pkt.kind)));
        }
      } else {
        // Starts a packet. If another was open, the higher ID abandons it without an error, so its
        // data and control bit must not carry over.
        id_ = f.Id;
        pkt.Id = f.Id;
        pkt.kind = f.kind;
        pkt.Control = f.Control;
        pkt.Data.clear();
      }
      // Copied because f.Data points into buf_, which a later read may shift or replace.
      pkt.Data.insert(pkt.Data.end(), f.Data.begin(), f.Data.end());
      if (pkt.Data.size() > max_) {
        return errs::Unexpected(vrel::kProtocolError.Newf("data overflow (len:{})", pkt.Data.size()));
      }
      if (f.Done) {
        // The next ID after this packet's; at the very top of the range no ID is left, rather
        // than wrapping around and letting the same ID pass twice.
        if (id_.Message != UINT64_MAX) {
          id_.Message++;
        } else if (id_.Stream != UINT64_MAX) {
          id_ = ID{id_.Stream + 1, 0};
        } else {
          exhausted_ = true;
        }
        return pkt;
      }
      continue;
    }

    // Moves pending bytes to the front before reading. While buf_len_ is nonzero they already
    // start at offset 0 and the read just appends.
    if (buf_len_ == 0) {
      if (cur_len_ > 0) std::memmove(buf_.get(), buf_.get() + cur_off_, cur_len_);
      cur_off_ = 0;
      buf_len_ = cur_len_;
    }
    if (cap_ - buf_len_ < kMinFree) {
      size_t ncap = cap_ * 2 + kMinFree;
      auto nbuf = std::make_unique_for_overwrite<uint8_t[]>(ncap);
      if (buf_len_ > 0) std::memcpy(nbuf.get(), buf_.get(), buf_len_);
      buf_ = std::move(nbuf);
      cap_ = ncap;
    }
    size_t room = cap_ - buf_len_;
    auto n = ReadSome(std::span<uint8_t>(buf_.get() + buf_len_, room));
    if (!n) {
      if (errs::Is(n.error(), net::ErrInterrupted())) partial_ = std::move(pkt);
      return errs::Unexpected(n.error());
    }
    if (*n > room) return errs::Unexpected(vrel::kProtocolError.New("data overflow"));
    buf_len_ += *n;
    cur_len_ += *n;
    // Bounds what is held for an unfinished frame, whatever length its header claims.
    if (cur_len_ > max_ + kOverflowSlack) return errs::Unexpected(vrel::kProtocolError.New("data overflow"));
  }
}

void Reader::Trim(size_t keep) {
  if (cur_len_ > 0 || cap_ <= keep) return;
  buf_.reset();
  cap_ = buf_len_ = cur_off_ = 0;
}

// Looks ahead over a local span without consuming, so the frames are parsed again later. IDs and
// sizes are not checked, and ReadPacketUsing may still reject the same bytes.
std::optional<Kind> Reader::BufferedKind() const {
  std::span<const uint8_t> rest(buf_.get() + cur_off_, cur_len_);
  for (;;) {
    FrameResult fr = ParseFrame(rest);
    if (fr.err || !fr.complete) return std::nullopt;
    if (fr.frame.Done) return fr.frame.kind;
    rest = fr.rest;
  }
}

Writer::Writer(Sink& dst, int size) : dst_(dst), size_(size > 0 ? static_cast<size_t>(size) : 4096) {
  buf_.reserve(size_);
}

errs::Error Writer::WriteBufferLocked() {
  // A sink may take less than it was given; the rest must follow or the framing breaks.
  std::span<const uint8_t> rest(buf_);
  errs::Error err;
  while (!rest.empty()) {
    auto n = dst_.Write(rest);
    if (!n) {
      err = n.error();
      break;
    }
    // No progress would loop forever, and a count beyond rest would break subspan.
    if (*n == 0 || *n > rest.size()) {
      err = vrel::kInternalError.New("short write");
      break;
    }
    rest = rest.subspan(*n);
  }
  // Part of a frame may already be out, so frames sent after it would be misread by the peer. The
  // error therefore sticks, and the unsent bytes are dropped.
  if (err) err_ = err;
  buf_.clear();
  has_data_.store(0, std::memory_order_release);
  return err_;
}

errs::Error Writer::WriteFrame(const Frame& fr) {
  std::lock_guard lock(mu_);
  if (err_) return err_;
  if (buf_.empty()) has_data_.store(1, std::memory_order_release);
  AppendFrame(buf_, fr);
  // Checked after the append, so a frame is never split between batches and buf_ may pass size_.
  if (buf_.size() >= size_) return WriteBufferLocked();
  return err_;
}

errs::Error Writer::WritePacket(const Packet& pkt) {
  return WriteFrame(Frame{.Data = pkt.Data, .Id = pkt.Id, .kind = pkt.kind, .Done = true, .Control = pkt.Control});
}

errs::Error Writer::Flush() {
  std::lock_guard lock(mu_);
  if (err_) return err_;
  if (buf_.empty()) return {};
  return WriteBufferLocked();
}

void Writer::Reset() {
  std::lock_guard lock(mu_);
  buf_.clear();
  has_data_.store(0, std::memory_order_release);
}

}  // namespace vrelwire
