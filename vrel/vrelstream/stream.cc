#include "vrel/vrelstream/stream.h"

#include <fmt/format.h>

#include "vrel/vrelctx/tracker.h"
#include "vrel/vrelenc/enc.h"

namespace vrelstream {

using vrelwire::Kind;

namespace {
constexpr int kDefaultSplit = 64 * 1024;

const errs::Error& OrCanceled(const errs::Error& err) { return err ? err : context::Canceled(); }

// The stream context ends only when the stream finishes; values (and the deadline) come from the
// parent, and it carries the connection's transport.
std::pair<context::Context, context::CancelFunc> MakeStreamContext(const context::Context& parent,
                                                                   vrel::Transport* tr) {
  context::Context base = context::WithoutCancel(parent);
  if (tr != nullptr) base = context::WithValue(base, &vrelctx::kTransportKey, tr);
  auto deadline = parent.Deadline();
  return context::WithDeadline(base, deadline ? *deadline : context::Clock::time_point::max());
}
}  // namespace

const errs::Error& ErrSendClosed() {
  static const errs::Error e = vrel::kError.New("send closed");
  return e;
}
const errs::Error& ErrSendingError() {
  static const errs::Error e = vrel::kError.New("stream terminated by sending error");
  return e;
}
const errs::Error& ErrSendingClose() {
  static const errs::Error e = vrel::kError.New("stream terminated by sending close");
  return e;
}
const errs::Error& ErrBothClosed() {
  static const errs::Error e = vrel::kError.New("stream terminated by both issuing close send");
  return e;
}

// --- packet buffer ---

void PacketBuffer::Put(std::span<const uint8_t> data) {
  std::unique_lock lock(mu_);
  w_.Wait(lock, [&] { return !set_ || err_; });
  if (err_) return;
  data_ = data;
  set_ = true;
  held_ = false;
  // Wake the receiver without holding the lock it is about to take.
  lock.unlock();
  w_.Notify();
  lock.lock();
  w_.Wait(lock, [&] { return !set_ && !held_; });
}

errs::Result<std::span<const uint8_t>> PacketBuffer::Get() {
  std::unique_lock lock(mu_);
  w_.Wait(lock, [&] { return set_ || err_; });
  if (err_) return errs::Unexpected(err_);
  held_ = true;  // nobody waits for this: no notify
  return data_;
}

void PacketBuffer::Done() {
  {
    std::lock_guard lock(mu_);
    data_ = {};
    set_ = false;
    held_ = false;
  }
  w_.Notify();
}

void PacketBuffer::Close(const errs::Error& err) {
  std::unique_lock lock(mu_);
  w_.Wait(lock, [&] { return !held_; });
  if (!err_) {
    data_ = {};
    set_ = false;
    err_ = err;
    w_.Notify();
  }
}

void PacketBuffer::Offer(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (err_ || set_) return;
  data_ = data;
  set_ = true;
  held_ = false;
}

bool PacketBuffer::Ready() {
  std::lock_guard lock(mu_);
  return set_ || err_;
}

bool PacketBuffer::WaitReady() {
  std::unique_lock lock(mu_);
  w_.Wait(lock, [&] { return set_ || err_ || poked_; });
  poked_ = false;
  return set_ || err_;
}

void PacketBuffer::Poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  w_.Notify();
}

// --- stream ---

Stream::Stream(const context::Context& parent, uint64_t id, vrelwire::Writer& wr, Options opts)
    : parent_(parent), opts_(std::move(opts)), manual_flush_(opts_.ManualFlush), sid_(id), id_{id, 0}, wr_(wr) {
  wr_.Reset();
}

context::Context Stream::Context() const {
  std::lock_guard lock(ctx_mu_);
  if (!ctx_) {
    auto [ctx, cancel] = MakeStreamContext(parent_, opts_.Internal.transport);
    ctx_ = ctx;
    ctx_cancel_ = cancel;
    // Made after the finish: born ended (nothing can be registered on it yet).
    if (ctx_done_) ctx_cancel_();
  }
  return *ctx_;
}

Stream::~Stream() = default;

std::string Stream::String() const {
  return fmt::format("<str {} s:{} k:{} r:{}>", fmt::ptr(this), sid_, opts_.Internal.kind, opts_.Internal.rpc);
}

errs::Error Stream::CancelOr(const errs::Error& err) const {
  if (cancel_.IsSet()) return cancel_.Err();
  return err;
}

void Stream::TerminateLocked(const errs::Error& err) {
  send_.Set(err);
  recv_.Set(err);
  bool first = term_.Set(err);
  pbuf_.Close(err);
  if (first && opts_.Internal.terminated) opts_.Internal.terminated();
  CheckFinished();
}

void Stream::TerminateIfBothClosed() {
  if (send_.IsSet() && recv_.IsSet()) TerminateLocked(ErrBothClosed());
}

void Stream::CheckFinished() {
  // All seq_cst: the held flags' stores, term_'s store and these loads are in one total order,
  // so a caller that releases write_ or read_ and a thread that terminates the stream cannot
  // both miss each other.
  if (!term_.IsSet(std::memory_order_seq_cst) || !write_.Unlocked() || !read_.Unlocked()) return;
  context::CancelFunc cancel;
  {
    std::lock_guard lock(ctx_mu_);
    if (ctx_done_) return;
    ctx_done_ = true;
    if (ctx_) cancel = ctx_cancel_;
  }
  // The context ends before Finished is set, so whoever waits for the finish sees it ended.
  cancel();  // outside ctx_mu_: the context's callbacks may ask for the context again
  fin_.Set(errs::Error());
  if (opts_.Internal.fin) opts_.Internal.fin();
}

errs::Error Stream::HandlePacket(const vrelwire::Packet& pkt) {
  if (pkt.Id.Stream != sid_) return {};
  vrelstats::AddRead(opts_.Internal.stats, pkt.Data.size());
  if (term_.IsSet()) return {};
  if (pkt.kind == Kind::Message) {
    pbuf_.Put(pkt.Data);
    return {};
  }
  errs::Error result;
  mu_.Lock();
  switch (pkt.kind) {
    case Kind::Invoke:
      result = vrel::kProtocolError.New("invoke on existing stream");
      TerminateLocked(result);
      break;
    case Kind::Error:
      send_.Set(errs::Eof());
      TerminateLocked(vrelwire::UnmarshalError(pkt.Data));
      break;
    case Kind::Cancel:
      cancel_.Set(context::Canceled());
      send_.Set(errs::Eof());
      TerminateLocked(context::Canceled());
      break;
    case Kind::Close:
      recv_.Set(errs::Eof());
      pbuf_.Close(errs::Eof());
      TerminateLocked(vrel::kClosedError.New("remote closed the stream"));
      break;
    case Kind::CloseSend:
      recv_.Set(errs::Eof());
      pbuf_.Close(errs::Eof());
      TerminateIfBothClosed();
      break;
    default:
      if (!pkt.Control) {
        result = vrel::kInternalError.Newf("unknown packet kind: {}", vrelwire::KindString(pkt.kind));
        TerminateLocked(result);
      }
      break;
  }
  mu_.Unlock();
  return result;
}

void Stream::DeliverOwn(const vrelwire::Packet& pkt) {
  vrelstats::AddRead(opts_.Internal.stats, pkt.Data.size());
  if (term_.IsSet()) return;
  pbuf_.Offer(pkt.Data);
}

errs::Result<std::span<const uint8_t>> Stream::NextData(bool& read) {
  if (Pump* pump = opts_.Internal.pump) {
    while (!pbuf_.Ready()) {
      if (pump->ReadFor(*this)) {
        read = true;
        continue;
      }
      if (pbuf_.WaitReady()) break;
    }
  }
  return pbuf_.Get();
}

// Only after reading for itself: a stream that has finished may outlive its connection.
void Stream::DoneReading(bool read) {
  if (read) opts_.Internal.pump->DoneReading();
}

errs::Error Stream::RawWriteLocked(Kind kind, std::span<const uint8_t> data) {
  id_.Message++;
  int64_t split = opts_.SplitSize == 0 ? kDefaultSplit : opts_.SplitSize;
  if (split < 0) split = 0;
  std::span<const uint8_t> rest = data;
  for (;;) {
    if (send_.IsSet()) return send_.Err();
    if (term_.IsSet()) return term_.Err();
    if (stop_.IsSet()) return stop_.Err();
    auto [part, more] = vrelwire::SplitData(rest, split);
    bool done = more.empty();
    vrelstats::AddWritten(opts_.Internal.stats, part.size());
    errs::Error err = wr_.WriteFrame({.Data = part, .Id = id_, .kind = kind, .Done = done, .Control = false});
    if (err) return CancelOr(err);
    if (done) break;
    rest = more;
  }
  if (kind == Kind::Invoke) invoke_.Set(errs::Error());
  return {};
}

errs::Error Stream::SendPacketLocked(Kind kind, bool control, std::span<const uint8_t> data) {
  id_.Message++;
  vrelstats::AddWritten(opts_.Internal.stats, data.size());
  errs::Error err = wr_.WriteFrame({.Data = data, .Id = id_, .kind = kind, .Done = true, .Control = control});
  if (err) return err;
  return wr_.Flush();
}

errs::Error Stream::RawFlushLocked() {
  if (wr_.Empty()) return {};
  if (cancel_.IsSet()) return cancel_.Err();
  if (send_.IsSet()) return send_.Err();
  if (term_.IsSet()) return term_.Err();
  if (stop_.IsSet()) return stop_.Err();
  errs::Error err = wr_.Flush();
  return CancelOr(err);
}

errs::Error Stream::RawWrite(Kind kind, std::span<const uint8_t> data) {
  write_.Lock();
  errs::Error err = RawWriteLocked(kind, data);
  write_.Unlock();
  CheckFinished();
  return err;
}

errs::Error Stream::RawFlush() {
  write_.Lock();
  errs::Error err = RawFlushLocked();
  write_.Unlock();
  CheckFinished();
  return err;
}

errs::Error Stream::CheckRecvFlush() {
  if (!recv_flushed_.exchange(true)) {
    if (errs::Error err = RawFlush()) return err;
  }
  if (manual_flush_.load(std::memory_order_relaxed) && !wr_.Empty()) return RawFlush();
  return {};
}

errs::Result<std::vector<uint8_t>> Stream::RawRecv() {
  if (errs::Error err = CheckRecvFlush()) return errs::Unexpected(err);
  read_.Lock();
  bool read = false;
  auto data = NextData(read);
  if (!data) {
    DoneReading(read);
    read_.Unlock();
    CheckFinished();
    return errs::Unexpected(data.error());
  }
  std::vector<uint8_t> out(data->begin(), data->end());
  pbuf_.Done();
  DoneReading(read);
  read_.Unlock();
  CheckFinished();
  return out;
}

errs::Error Stream::MsgRecv(vrel::Message& msg, const vrel::Encoding& enc) {
  if (errs::Error err = CheckRecvFlush()) return err;
  read_.Lock();
  bool read = false;
  auto data = NextData(read);
  if (!data) {
    DoneReading(read);
    read_.Unlock();
    CheckFinished();
    return data.error();
  }
  errs::Error err = enc.Unmarshal(*data, msg);
  pbuf_.Done();
  DoneReading(read);
  read_.Unlock();
  CheckFinished();
  return err;
}

errs::Error Stream::MsgSend(const vrel::Message& msg, const vrel::Encoding& enc) {
  return Send(msg, enc, !manual_flush_.load(std::memory_order_relaxed));
}

errs::Error Stream::MsgSendLast(const vrel::Message& msg, const vrel::Encoding& enc) { return Send(msg, enc, false); }

errs::Error Stream::Send(const vrel::Message& msg, const vrel::Encoding& enc, bool flush) {
  recv_flushed_.store(true);
  write_.Lock();
  wbuf_.clear();
  errs::Error err = vrelenc::MarshalAppend(msg, enc, wbuf_);
  if (!err) {
    err = RawWriteLocked(Kind::Message, wbuf_);
    if (!err && flush) err = RawFlushLocked();
    if (opts_.MaximumBufferSize > 0 && wbuf_.size() >= static_cast<size_t>(opts_.MaximumBufferSize)) {
      std::vector<uint8_t>().swap(wbuf_);
    }
  }
  write_.Unlock();
  CheckFinished();
  return err;
}

errs::Error Stream::SendError(const errs::Error& err) {
  mu_.Lock();
  if (term_.IsSet()) {
    mu_.Unlock();
    return {};
  }
  write_.Lock();
  if (stop_.IsSet()) {
    errs::Error e = stop_.Err();
    write_.Unlock();
    mu_.Unlock();
    return e;
  }
  send_.Set(errs::Eof());
  TerminateLocked(ErrSendingError());
  mu_.Unlock();
  std::vector<uint8_t> payload;
  vrelwire::AppendError(payload, err);
  errs::Error result = CancelOr(SendPacketLocked(Kind::Error, false, payload));
  write_.Unlock();
  CheckFinished();
  return result;
}

errs::Error Stream::CloseSend() {
  mu_.Lock();
  if (send_.IsSet() || term_.IsSet()) {
    mu_.Unlock();
    return {};
  }
  write_.Lock();
  if (stop_.IsSet()) {
    errs::Error e = stop_.Err();
    write_.Unlock();
    mu_.Unlock();
    return e;
  }
  send_.Set(ErrSendClosed());
  TerminateIfBothClosed();
  mu_.Unlock();
  errs::Error result = CancelOr(SendPacketLocked(Kind::CloseSend, false, {}));
  write_.Unlock();
  CheckFinished();
  return result;
}

errs::Error Stream::Close() {
  mu_.Lock();
  if (term_.IsSet()) {
    mu_.Unlock();
    return {};
  }
  write_.Lock();
  if (stop_.IsSet()) {
    write_.Unlock();
    mu_.Unlock();
    return {};
  }
  TerminateLocked(ErrSendingClose());
  mu_.Unlock();
  errs::Error result = CancelOr(SendPacketLocked(Kind::Close, false, {}));
  write_.Unlock();
  CheckFinished();
  return result;
}

std::pair<bool, errs::Error> Stream::SendCancel(errs::Error err) {
  err = OrCanceled(err);
  if (!mu_.TryLock()) return {true, {}};
  if (!write_.TryLock()) {
    mu_.Unlock();
    return {true, {}};
  }
  if (term_.IsSet()) {
    write_.Unlock();
    mu_.Unlock();
    return {false, {}};
  }
  send_.Set(errs::Eof());
  TerminateLocked(err);
  mu_.Unlock();
  errs::Error result = CancelOr(SendPacketLocked(Kind::Cancel, true, {}));
  write_.Unlock();
  CheckFinished();
  return {false, result};
}

bool Stream::CancelLocked(const errs::Error& err) {
  if (fin_.IsSet()) return true;
  cancel_.Set(err);
  send_.Set(errs::Eof());
  TerminateLocked(err);
  return false;
}

bool Stream::Cancel(errs::Error err) {
  err = OrCanceled(err);
  mu_.Lock();
  bool finished = CancelLocked(err);
  mu_.Unlock();
  return finished;
}

std::pair<bool, bool> Stream::TryCancel(errs::Error err) {
  err = OrCanceled(err);
  if (mu_.TryLock()) {
    bool finished = CancelLocked(err);
    mu_.Unlock();
    return {finished, true};
  }
  cancel_.Set(err);
  return {fin_.IsSet(), false};
}

void Stream::StopWrites(errs::Error err) { stop_.Set(OrCanceled(err)); }

}  // namespace vrelstream
