// The framing of the vrel protocol: frames, packets, varints, the error payload, the packet
// reader that reassembles frames and the buffered frame writer.
//
// Every byte on a vrel connection is a frame: flags (done 0x01, kind << 1, control 0x80), then
// varints for the stream ID, message ID and data length, then the data. A packet travels as one
// or more frames with the same ID and kind; the last one has the done bit.
//
// Threading: a Reader belongs to one thread at a time (whoever drives the connection's protocol
// machine) and has no lock. A Writer may be shared by several threads; every operation but
// Empty takes its mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/errs/errs.h"

namespace vrelwire {

// Packet kind. Six bits travel on the wire; values other than the named ones are carried
// through unjudged.
enum class Kind : uint8_t {
  Invoke = 1,
  Message = 2,
  Error = 3,
  Cancel = 4,
  Close = 5,
  CloseSend = 6,
  InvokeMetadata = 7,
};

// "Invoke", ..., or "Kind(<n>)" for an unassigned value.
std::string KindString(Kind k);

struct ID {
  uint64_t Stream = 0;
  uint64_t Message = 0;

  bool Less(const ID& o) const { return Stream < o.Stream || (Stream == o.Stream && Message < o.Message); }
  bool operator==(const ID&) const = default;
  // "<id s:%d m:%d>"
  std::string String() const;
};

// One frame; Data refers into the bytes it was parsed from.
struct Frame {
  std::span<const uint8_t> Data;
  ID Id;
  Kind kind = Kind(0);
  bool Done = false;
  bool Control = false;

  std::string String() const;
};

struct Packet {
  std::vector<uint8_t> Data;
  ID Id;
  Kind kind = Kind(0);
  bool Control = false;

  std::string String() const;
};

// Appends the frame's wire form.
void AppendFrame(std::vector<uint8_t>& buf, const Frame& fr);
void AppendVarint(std::vector<uint8_t>& buf, uint64_t x);
// Bytes a varint of x takes.
size_t VarintSize(uint64_t x);

struct VarintResult {
  std::span<const uint8_t> rest;
  uint64_t value = 0;
  bool complete = false;
  errs::Error err;
};
// Reads one varint; incomplete (rest = input) when the bytes end inside it.
VarintResult ReadVarint(std::span<const uint8_t> data);

struct FrameResult {
  std::span<const uint8_t> rest;
  Frame frame;
  bool complete = false;
  errs::Error err;
};
// Parses one frame; incomplete (rest = input) when the bytes do not hold a whole frame yet.
FrameResult ParseFrame(std::span<const uint8_t> data);

// The first n bytes and the rest when 0 < n < len(data); otherwise all bytes and an empty rest.
std::pair<std::span<const uint8_t>, std::span<const uint8_t>> SplitData(std::span<const uint8_t> data, int64_t n);

// Error payload: 8-byte big-endian code, then the text.
std::vector<uint8_t> MarshalError(const errs::Error& err);
void AppendError(std::vector<uint8_t>& buf, const errs::Error& err);
errs::Error UnmarshalError(std::span<const uint8_t> data);

// Where the reader's bytes come from: Read gives at least zero bytes or fails.
class Source {
 public:
  virtual ~Source() = default;
  virtual errs::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Where the writer's bytes go. Write may report fewer bytes than given; the writer retries the
// rest (a write that makes no progress is an error).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual errs::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// The largest packet data a reader accepts unless told otherwise (4 MiB).
inline constexpr size_t kDefaultMaximumBufferSize = 4 << 20;

struct ReaderOptions {
  // Largest packet data accepted; 0 means kDefaultMaximumBufferSize.
  int MaximumBufferSize = 0;
};

class Reader {
 public:
  Reader(Source& src, ReaderOptions opts);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next packet; its data is a fresh buffer.
  errs::Result<Packet> ReadPacket() { return ReadPacketUsing({}); }
  // The next packet, its data built in buf from its start (buf's capacity is reused). A read
  // of the source that fails with net::ErrInterrupted() fails this call with it and keeps what
  // was read: the next call goes on with the same packet.
  errs::Result<Packet> ReadPacketUsing(std::vector<uint8_t> buf);
  // The kind of the packet the next read returns from bytes already read, if there is one.
  std::optional<Kind> BufferedKind() const;
  // Bytes read from the source and not yet parsed wait.
  bool HasBuffered() const { return cur_len_ > 0; }
  // Frees the backing buffer when it holds no unparsed bytes and is larger than `keep` bytes
  // (a packet read in part keeps its data, which is not in it).
  void Trim(size_t keep);

 private:
  errs::Result<size_t> ReadSome(std::span<uint8_t> room);

  Source& src_;
  size_t max_;
  std::unique_ptr<uint8_t[]> buf_;  // backing buffer
  size_t cap_ = 0;
  size_t buf_len_ = 0;  // 0 marks the backing buffer as holding no pending bytes
  size_t cur_off_ = 0;  // the pending, not yet parsed bytes
  size_t cur_len_ = 0;
  std::optional<Packet> partial_;  // the packet an interrupted read left half built
  ID id_{1, 1};  // ID of the last packet begun
  bool exhausted_ = false;  // a packet of the highest ID was returned: nothing may follow
};

class Writer {
 public:
  // size: flush threshold in bytes; 0 means 4096.
  Writer(Sink& dst, int size);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  errs::Error WriteFrame(const Frame& fr);
  // The whole packet as one frame with Done set.
  errs::Error WritePacket(const Packet& pkt);
  errs::Error Flush();
  // True when nothing is pending; needs no lock.
  bool Empty() const { return has_data_.load(std::memory_order_acquire) == 0; }
  // Drops the pending bytes; a sticky error stays.
  void Reset();

 private:
  errs::Error WriteBufferLocked();

  std::atomic<uint32_t> has_data_{0};
  Sink& dst_;
  size_t size_;
  std::mutex mu_;
  std::vector<uint8_t> buf_;  // guarded by mu_
  errs::Error err_;           // sticky; guarded by mu_
};

}  // namespace vrelwire
