/*
 * Runs the protocol of one connection as a state machine that does no I/O and reads no clock.
 * Bytes enter through Received, Pump parses them into packets, and Dispatch gives each to the
 * current stream or to a waiting acceptance. Stream operations append frames to out_, which the
 * caller drains with Output and Written; time comes in as arguments and through Tick. What
 * happened is queued as events for TakeEvents. One stream runs at a time: sem_held_ admits it, and
 * CheckFinished gives the slot back when the stream is over.
 */
#include "vrel/vrelmanager/machine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/context/context.h"
#include "platform/net/stream.h"
#include "vrel/vrelenc/enc.h"
#include "vrel/vrelstream/stream.h"

namespace vrelmanager {

using vrelwire::Kind;

namespace {
constexpr int kSmallPacketsBeforeShrink = 10;
constexpr int64_t kDefaultSplit = 64 * 1024;
constexpr size_t kDefaultWriterSize = 4096;

const errs::Error& OrCanceled(const errs::Error& err) { return err ? err : context::Canceled(); }

// Only the text is lowered, so the needle must already be in lower case.
bool ContainsLower(std::string text, std::string_view needle) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find(needle) != std::string::npos;
}
}  // namespace

errs::Error ClosedIfReset(const errs::Error& err) {
  if (IsConnectionReset(err)) return vrel::kClosedError.Wrap(err);
  return err;
}

// Recognises a reset by its text, searching every error on the chain of causes. The system's own
// wording is included, lowered first because ContainsLower expects that.
bool IsConnectionReset(const errs::Error& err) {
  if (!err) return false;
  std::string reset = std::strerror(ECONNRESET);
  std::ranges::transform(reset, reset.begin(), [](unsigned char c) { return std::tolower(c); });
  for (errs::Error e = err; e; e = e.Cause()) {
    const std::string& t = e.Text();
    if (ContainsLower(t, "connection reset by peer") ||
        ContainsLower(t, "connection was forcibly closed by the remote host") || ContainsLower(t, reset)) {
      return true;
    }
  }
  return false;
}

// The reader's byte source: what Received gave and the reader has not taken yet. Empty, it
// reports an interrupted read, which keeps the packet in progress for the next bytes.
class Machine::InputSource : public vrelwire::Source {
 public:
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Saved bytes arrived before the lent ones and must be read first, or the packet stream would
    // be out of order.
    if (saved_off_ < saved_.size()) {
      size_t n = std::min(buf.size(), saved_.size() - saved_off_);
      std::memcpy(buf.data(), saved_.data() + saved_off_, n);
      saved_off_ += n;
      if (saved_off_ == saved_.size()) {
        saved_.clear();
        saved_off_ = 0;
      }
      return n;
    }
    if (!ext_.empty()) {
      size_t n = std::min(buf.size(), ext_.size());
      std::memcpy(buf.data(), ext_.data(), n);
      ext_ = ext_.subspan(n);
      return n;
    }
    return errs::Unexpected(net::ErrInterrupted());
  }
  void Lend(std::span<const uint8_t> bytes) { ext_ = bytes; }
  bool Empty() const { return saved_off_ == saved_.size() && ext_.empty(); }
  void Trim(size_t keep) {
    if (saved_.empty() && saved_.capacity() > keep) std::vector<uint8_t>().swap(saved_);
  }
  // Keeps what is left of the lent bytes: the caller's buffer is gone after Received.
  void Keep() {
    // Appended behind older unread bytes, so the order of arrival holds across several Received
    // calls.
    saved_.insert(saved_.end(), ext_.begin(), ext_.end());
    ext_ = {};
  }

 private:
  std::vector<uint8_t> saved_;
  size_t saved_off_ = 0;
  std::span<const uint8_t> ext_;
};

// True while an operation is composing its final packet, or while flushed bytes still await
// writing. A stream in this state must not finish yet.
bool StreamState::Sending() const {
  return writing_ || (owner_ != nullptr && owner_->flushed_ > owner_->out_off_);
}

Machine::Machine(Role role, Options opts)
    : role_(role),
      opts_(std::move(opts)),
      src_(std::make_unique<InputSource>()),
      rd_(std::make_unique<vrelwire::Reader>(*src_, opts_.Reader)),
      wsize_(opts_.WriterBufferSize > 0 ? static_cast<size_t>(opts_.WriterBufferSize) : kDefaultWriterSize) {}

Machine::~Machine() {
  Terminate(kManagerClosed.New("Close called"));
  // Handles may outlive the machine, and Sending reads through owner_, so the pointer is cut here.
  if (cur_) cur_->owner_ = nullptr;
}

// --- input ---

void Machine::Received(std::span<const uint8_t> bytes) {
  if (term_) return;
  src_->Lend(bytes);
  Pump();
  src_->Keep();
}

// Reading pauses while a packet is held or a message is untaken, so a slow receiver holds back the
// peer instead of filling memory.
bool Machine::WantsInput() const { return !term_ && !read_err_ && !held_ && !(cur_ && cur_->has_msg_); }

void Machine::ReadFailed(const errs::Error& err) {
  if (term_ || read_err_) return;
  // Only recorded here: Pump first handles the packets that had arrived in full, then ends the
  // connection with this error.
  read_err_ = err;
  Pump();
}

// Parses and dispatches until input runs out, a message waits for its receiver, or a packet must
// be held. Dispatching can finish a stream, and that calls Pump again; the flag turns the inner
// call into a no-op.
void Machine::Pump() {
  if (pumping_) return;  // the running loop sees what changed
  pumping_ = true;
  while (!term_) {
    // The held packet is older than anything still in the source, so it goes first.
    if (held_) {
      if (!Dispatch(*held_)) break;
      rbuf_ = std::move(held_->Data);
      held_.reset();
      continue;
    }
    if (cur_ && cur_->has_msg_) break;  // the receiver has not taken its message yet
    if (small_ > kSmallPacketsBeforeShrink) {
      std::vector<uint8_t>().swap(rbuf_);
      small_ = 0;
    }
    if (src_->Empty() && !rd_->HasBuffered()) {
      // Nothing to parse: what a read would find out, without the reader's buffer being made
      // for a connection that has not sent anything yet.
      if (read_err_) Terminate(kManagerClosed.Wrap(ClosedIfReset(*read_err_)));
      break;
    }
    // Taken before the move, which leaves rbuf_ without its storage.
    size_t cap = rbuf_.capacity();
    auto pkt = rd_->ReadPacketUsing(std::move(rbuf_));
    if (!pkt) {
      // An interrupted read only means that the packet is incomplete; it becomes final when a read
      // error says that no more bytes will come.
      if (!errs::Is(pkt.error(), net::ErrInterrupted())) {
        Terminate(kManagerClosed.Wrap(pkt.error()));
      } else if (read_err_) {
        Terminate(kManagerClosed.Wrap(ClosedIfReset(*read_err_)));
      }
      break;
    }
    // With a capacity of 4096, a packet of 1000 bytes counts as small and one of 1024 resets the
    // count. The eleventh small one in a row makes the loop drop the buffer.
    small_ = pkt->Data.size() < cap / 4 ? small_ + 1 : 0;
    if (!Dispatch(*pkt)) {
      held_ = std::move(*pkt);
      break;
    }
    rbuf_ = std::move(pkt->Data);
  }
  pumping_ = false;
}

// Returns false when the packet must wait for a stream or an acceptance; Pump then holds it and
// tries again later. True means it was used up, which includes being ignored or ending the
// connection.
bool Machine::Dispatch(vrelwire::Packet& pkt) {
  StreamState* cur = cur_.get();
  uint64_t sid = pkt.Id.Stream;
  if (cur && sid == cur->id_) {
    HandlePacket(*cur, pkt);
    return true;
  }
  if (cur && cur->id_ > sid) return true;  // a late packet of an older stream
  if (cur) AbandonForNewer(*cur);
  if (pkt.kind == Kind::Invoke || pkt.kind == Kind::InvokeMetadata) {
    if (role_ == Role::kClient) {
      Terminate(kManagerClosed.Wrap(vrel::kProtocolError.New("invoke on client connection")));
      return true;
    }
    // Noted even when no acceptance is ready, so that the packets following this Invoke wait for
    // its stream instead of ending the connection.
    if (pkt.kind == Kind::Invoke) invoked_id_ = sid;
    return DispatchInvocation(pkt);
  }
  // Nothing would ever make a stream that was never invoked; waiting for one would stop the
  // reading of the connection, so its close would go unseen.
  if (sid != invoked_id_) {
    Terminate(kManagerClosed.Wrap(vrel::kProtocolError.Newf("packet for a stream that was never invoked (s:{})", sid)));
    return true;
  }
  return false;  // follows an Invoke whose stream is not made yet
}

bool Machine::DispatchInvocation(vrelwire::Packet& pkt) {
  if (!accept_active_) return false;
  uint64_t sid = pkt.Id.Stream;
  if (pkt.kind == Kind::InvokeMetadata) {
    auto decoded = vrelmetadata::Decode(pkt.Data);
    if (!decoded) {
      EndAcceptance();
      // Undecodable metadata fails this acceptance only; the connection stays up.
      events_.push_back({.type = Event::Type::kAcceptFailed, .stream = nullptr, .err = decoded.error(), .md = {}});
      return true;
    }
    md_ = std::move(*decoded);
    md_id_ = sid;
    have_md_ = true;
    return true;
  }
  std::string_view rpc(reinterpret_cast<const char*>(pkt.Data.data()), pkt.Data.size());
  vrelmetadata::Metadata md;
  // Metadata counts only for the Invoke of the same stream id; left-overs for another id are
  // discarded below.
  if (have_md_ && md_id_ == sid) md = std::move(md_);
  have_md_ = false;
  md_.clear();
  // The stream now holds the semaphore the acceptance took.
  accepting_ = accept_active_ = false;
  accept_deadline_.reset();
  StreamRef st = MakeStream(sid, false, rpc);
  events_.push_back({.type = Event::Type::kInvoked, .stream = st, .err = {}, .md = std::move(md)});
  return true;
}

// A newer stream starts: the current one is abandoned, unless its peer has sent all of its side
// and only waits for the answer (a pipelined call), which is then still given.
void Machine::AbandonForNewer(StreamState& cur) {
  if (!cur.recv_.set) CancelStep(cur, context::Canceled());
}

// Applies one packet to the current stream. Bytes are counted before the check for termination, so
// payloads that a terminated stream ignores still show in the statistics.
void Machine::HandlePacket(StreamState& st, vrelwire::Packet& pkt) {
  vrelstats::AddRead(st.stats_, pkt.Data.size());
  if (st.term_.set) return;
  errs::Error fatal;
  switch (pkt.kind) {
    case Kind::Message:
      if (st.recv_closed_.set) return;
      // The swap hands the stream's old buffer back to Pump, which reuses it for the next packet.
      st.msg_.swap(pkt.Data);
      st.has_msg_ = true;
      events_.push_back({.type = Event::Type::kReceivable, .stream = cur_, .err = {}, .md = {}});
      return;
    case Kind::Invoke:
      fatal = vrel::kProtocolError.New("invoke on existing stream");
      TerminateStream(st, fatal);
      break;
    case Kind::Error:
      // Set ahead of TerminateStream, so that later sends report EOF while the receiver gets the
      // peer's error.
      st.send_.Set(errs::Eof());
      TerminateStream(st, vrelwire::UnmarshalError(pkt.Data));
      break;
    case Kind::Cancel:
      st.cancel_.Set(context::Canceled());
      st.send_.Set(errs::Eof());
      TerminateStream(st, context::Canceled());
      break;
    case Kind::Close:
      // The receiver sees an ordinary EOF; the closed error below is for the other side of the
      // stream.
      st.recv_.Set(errs::Eof());
      CloseReceive(st, errs::Eof());
      TerminateStream(st, vrel::kClosedError.New("remote closed the stream"));
      break;
    case Kind::CloseSend:
      st.recv_.Set(errs::Eof());
      CloseReceive(st, errs::Eof());
      TerminateIfBothClosed(st);
      break;
    default:
      // Unknown control packets are skipped, while any other unknown kind ends both the stream and
      // the connection.
      if (!pkt.Control) {
        fatal = vrel::kInternalError.Newf("unknown packet kind: {}", vrelwire::KindString(pkt.kind));
        TerminateStream(st, fatal);
      }
      break;
  }
  if (fatal) Terminate(kManagerClosed.Wrap(fatal));
}

// --- output ---

std::span<const uint8_t> Machine::Output() const {
  // With 100 bytes in out_, flushed_ at 80 and out_off_ at 30, this gives the 50 bytes from 30 to
  // 79. The span points into out_, so it must not be used after out_ changes.
  return std::span<const uint8_t>(out_).subspan(out_off_, flushed_ - out_off_);
}

void Machine::Written(size_t n) {
  out_off_ = std::min(out_off_ + n, flushed_);
  if (out_off_ < flushed_) return;
  // Everything flushed is written; bytes appended since the last flush point move to the front and
  // stay unflushed.
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(flushed_));
  out_off_ = flushed_ = 0;
  // A cancel was waiting for the output to drain. The reference is copied because cancel_st_ is
  // reset while the stream is still needed.
  if (cancel_st_) {
    StreamRef st = cancel_st_;
    if (!TrySendCancel(*st)) {
      cancel_st_.reset();
      cancel_deadline_.reset();
      CancelStep(*st, cancel_err_);
    }
  }
  // Unwritten output may have been the last thing that kept a terminated stream from finishing.
  if (cur_) CheckFinished(*cur_);
}

void Machine::WriteFailed(const errs::Error& err) { Terminate(kManagerClosed.Wrap(ClosedIfReset(err))); }

void Machine::FlushPoint() { flushed_ = out_.size(); }

void Machine::AppendFrame(StreamState& st, const vrelwire::Frame& fr) {
  vrelstats::AddWritten(st.stats_, fr.Data.size());
  vrelwire::AppendFrame(out_, fr);
  // A full buffer flushes by itself: at the default of 4096, once that many unflushed bytes have
  // gathered.
  if (out_.size() - flushed_ >= wsize_) FlushPoint();
}

// --- time ---

std::optional<TimePoint> Machine::NextDeadline() const {
  std::optional<TimePoint> next;
  if (accepting_ && accept_deadline_) next = accept_deadline_;
  if (cancel_st_ && cancel_deadline_ && (!next || *cancel_deadline_ < *next)) next = cancel_deadline_;
  return next;
}

void Machine::Tick(TimePoint now) {
  if (term_) return;
  if (accepting_ && accept_deadline_ && now >= *accept_deadline_) {
    EndAcceptance();
    events_.push_back({.type = Event::Type::kAcceptFailed, .stream = nullptr, .err = context::DeadlineExceeded(), .md = {}});
  }
  if (cancel_st_ && cancel_deadline_ && now >= *cancel_deadline_) {
    // The grace is over and the stream still sends: only closing tells the peer.
    StreamRef st = std::move(cancel_st_);
    cancel_st_.reset();
    cancel_deadline_.reset();
    Terminate(cancel_err_);
    CancelStep(*st, cancel_err_);
  }
}

namespace {
void ShrinkEmpty(std::vector<uint8_t>& v, size_t keep) {
  // clear() would keep the capacity; swapping with a fresh vector releases it.
  if (v.empty() && v.capacity() > keep) std::vector<uint8_t>().swap(v);
}
}  // namespace

void Machine::Trim(size_t keep) {
  ShrinkEmpty(out_, keep);
  // Scratch between calls: their contents are never read again.
  wbuf_.clear();
  ebuf_.clear();
  ShrinkEmpty(wbuf_, keep);
  ShrinkEmpty(ebuf_, keep);
  ShrinkEmpty(rbuf_, keep);
  if (cur_ && !cur_->has_msg_) ShrinkEmpty(cur_->msg_, keep);
  src_->Trim(keep);
  rd_->Trim(keep);
}

void Machine::TakeEvents(std::vector<Event>& out) {
  out.clear();
  // The swap passes the events over and keeps the caller's old capacity for the next round.
  out.swap(events_);
}

// --- the connection ---

void Machine::Terminate(const errs::Error& err) {
  if (term_) return;
  term_ = err;
  out_.clear();
  out_off_ = flushed_ = 0;
  held_.reset();
  accepting_ = accept_active_ = false;
  cancel_st_.reset();
  events_.push_back({.type = Event::Type::kTerminated, .stream = nullptr, .err = err, .md = {}});
  if (cur_) CancelStep(*cur_, errs::Is(err, errs::Eof()) ? context::Canceled() : err);
}

// --- streams ---

StreamRef Machine::MakeStream(uint64_t id, bool client, std::string_view rpc) {
  out_.resize(flushed_);  // what an earlier stream never flushed is dropped
  StreamRef st;
  if (cur_ && cur_.use_count() == 1) {
    // Nobody else holds the finished stream: it is made anew in place, keeping its buffers.
    std::string rpc_buf = std::move(cur_->rpc_);
    std::vector<uint8_t> msg_buf = std::move(cur_->msg_);
    st = std::move(cur_);
    *st = StreamState();
    st->rpc_ = std::move(rpc_buf);
    st->msg_ = std::move(msg_buf);
    st->msg_.clear();
  } else {
    st = std::make_shared<StreamState>();
  }
  st->id_ = id;
  st->client_ = client;
  if (opts_.Internal.statsCB) st->stats_ = opts_.Internal.statsCB(rpc);
  st->rpc_.assign(rpc);
  st->manual_flush_ = opts_.Stream.ManualFlush;
  st->owner_ = this;
  // Detached, or the old stream's Sending would answer for the new stream's output.
  if (cur_) cur_->owner_ = nullptr;
  cur_ = st;
  return st;
}

// An empty reference without an error means that the previous stream still occupies the connection
// and the caller must try again. Ids start at 1 and go up by one.
errs::Result<StreamRef> Machine::NewClientStream(std::string_view rpc) {
  if (term_) return errs::Unexpected(*term_);
  if (sem_held_ || !Unblocked()) return StreamRef();
  sem_held_ = true;
  return MakeStream(cur_ ? cur_->id_ + 1 : 1, true, rpc);
}

// Asks for the next incoming stream; repeating it while one is pending has no effect. If a stream
// is still running, CheckFinished starts the acceptance later.
errs::Error Machine::Accept(TimePoint now) {
  if (term_) return *term_;
  if (accepting_) return {};
  accepting_ = true;
  accept_start_ = now;
  if (!sem_held_ && Unblocked()) StartAcceptance();
  // An Invoke may already be held from before this call.
  Pump();
  return {};
}

void Machine::StartAcceptance() {
  sem_held_ = true;
  accept_active_ = true;
  have_md_ = false;
  md_.clear();
  if (opts_.InactivityTimeout.count() > 0) {
    // Counted from the Accept call, so time spent waiting for the previous stream is included:
    // with a timeout of 30 s and a wait of 20 s, 10 s remain.
    accept_deadline_ = accept_start_ + std::chrono::duration_cast<TimePoint::duration>(opts_.InactivityTimeout);
  } else {
    accept_deadline_.reset();
  }
}

void Machine::EndAcceptance() {
  // An acceptance that is still waiting does not own the semaphore; releasing it here would free
  // the running stream's slot.
  if (accept_active_) sem_held_ = false;
  accepting_ = accept_active_ = false;
  accept_deadline_.reset();
}

void Machine::StopAccept() { EndAcceptance(); }

// --- the stream state table ---

void Machine::TerminateStream(StreamState& st, const errs::Error& err) {
  st.send_.Set(err);
  st.recv_.Set(err);
  st.term_.Set(err);
  CloseReceive(st, err);
  CheckFinished(st);
}

void Machine::TerminateIfBothClosed(StreamState& st) {
  if (st.send_.set && st.recv_.set) TerminateStream(st, vrelstream::ErrBothClosed());
}

void Machine::CloseReceive(StreamState& st, const errs::Error& err) {
  if (!st.recv_closed_.Set(err)) return;
  // Drops an untaken message, but not one lent to the receiver, which still reads it. A CloseSend
  // from the peer loses nothing this way, because Pump parses no further while a message waits.
  if (!st.msg_held_ && st.has_msg_) {
    st.has_msg_ = false;
    st.msg_.clear();
  }
  // Wakes a waiting receiver, whose next Receive then reports the close.
  if (IsCurrent(st)) events_.push_back({.type = Event::Type::kReceivable, .stream = cur_, .err = {}, .md = {}});
}

// Finishes a stream once it is terminated, nobody is receiving and nothing is left to send.
// Whatever clears one of these conditions has to call this, or the next stream never gets its
// turn.
void Machine::CheckFinished(StreamState& st) {
  if (st.fin_ || !st.term_.set || st.receiving_ || st.Sending()) return;
  st.fin_ = true;
  if (!IsCurrent(st)) return;
  // A finished stream frees the semaphore: the next stream may start.
  sem_held_ = false;
  events_.push_back({.type = Event::Type::kFinished, .stream = cur_, .err = {}, .md = {}});
  if (accepting_ && !accept_active_ && !term_) {
    StartAcceptance();
    // Packets of the next stream may have been held until this acceptance began.
    Pump();
  }
}

void Machine::CancelStep(StreamState& st, const errs::Error& err) {
  if (st.fin_) return;
  st.cancel_.Set(err);
  st.send_.Set(errs::Eof());
  TerminateStream(st, err);
}

// Returns true only if the stream is still sending, so that the caller must wait or close the
// connection. False means that Cancel was queued or that the stream had already terminated and
// needs none.
bool Machine::TrySendCancel(StreamState& st) {
  if (st.Sending()) return true;
  if (st.term_.set) return false;
  // Keeps TerminateStream from finishing the stream, and so freeing the connection, before the
  // final packet is queued. SendError, CloseSend and Close do the same.
  st.writing_ = true;
  st.send_.Set(errs::Eof());
  TerminateStream(st, cancel_err_);
  SendFinal(st, Kind::Cancel, true, {});
  st.writing_ = false;
  CheckFinished(st);
  return false;
}

void Machine::Cancel(StreamState& st, const errs::Error& e, TimePoint now) {
  if (term_ || !IsCurrent(st) || st.fin_ || cancel_st_) return;
  errs::Error err = OrCanceled(e);
  // A client stream whose Invoke was never written is unknown to the peer, so there is nothing a
  // Cancel packet could refer to.
  bool soft = opts_.SoftCancel && (!st.client_ || st.invoked_);
  if (!soft) {
    // Closing the connection is the only way the peer learns of a hard cancel.
    CancelStep(st, err);
    Terminate(err);
    return;
  }
  sem_held_ = false;  // given back first, so that the next call can start
  cancel_err_ = err;
  if (opts_.SoftCancelGrace.count() > 0) {
    // Blocks new packets while the queued output drains. Written then sends the Cancel, or Tick
    // closes the connection when the grace runs out.
    st.stop_.Set(err);
    if (st.Sending()) {
      cancel_st_ = cur_;
      cancel_deadline_ = now + std::chrono::duration_cast<TimePoint::duration>(opts_.SoftCancelGrace);
      return;
    }
  }
  // Without a grace, a stream that is still sending costs the connection.
  if (TrySendCancel(st)) Terminate(err);
  CancelStep(st, err);
}

// --- stream operations ---

errs::Error Machine::WritePacket(StreamState& st, Kind kind, std::span<const uint8_t> data) {
  st.msg_id_++;
  int64_t split = opts_.Stream.SplitSize == 0 ? kDefaultSplit : opts_.Stream.SplitSize;
  if (split < 0) split = 0;
  std::span<const uint8_t> rest = data;
  for (;;) {
    if (st.send_.set) return st.send_.err;
    if (st.term_.set) return st.term_.err;
    if (st.stop_.set) return st.stop_.err;
    if (!IsCurrent(st)) return TermErr();
    auto [part, more] = vrelwire::SplitData(rest, split);
    bool done = more.empty();
    AppendFrame(st, {.Data = part, .Id = {st.id_, st.msg_id_}, .kind = kind, .Done = done, .Control = false});
    if (done) break;
    rest = more;
  }
  // From here on a client stream can be cancelled softly.
  if (kind == Kind::Invoke) st.invoked_ = true;
  return {};
}

// Does not look at the stream's send or termination state, since its callers have already closed
// the stream. It also flushes the frames buffered before it.
void Machine::SendFinal(StreamState& st, Kind kind, bool control, std::span<const uint8_t> data) {
  st.msg_id_++;
  if (!IsCurrent(st) || term_) return;
  AppendFrame(st, {.Data = data, .Id = {st.id_, st.msg_id_}, .kind = kind, .Done = true, .Control = control});
  FlushPoint();
}

errs::Error Machine::FlushChecked(StreamState& st) {
  // With nothing to flush this succeeds, even on a stream that has ended.
  if (out_.size() == flushed_) return {};
  if (st.cancel_.set) return st.cancel_.err;
  if (st.send_.set) return st.send_.err;
  if (st.term_.set) return st.term_.err;
  if (st.stop_.set) return st.stop_.err;
  if (IsCurrent(st)) FlushPoint();
  return {};
}

errs::Error Machine::RawWrite(StreamState& st, Kind kind, std::span<const uint8_t> data) {
  return WritePacket(st, kind, data);
}

errs::Error Machine::Flush(StreamState& st) { return FlushChecked(st); }

errs::Error Machine::MsgSend(StreamState& st, const vrel::Message& msg, const vrel::Encoding& enc, bool last) {
  st.recv_flushed_ = true;
  wbuf_.clear();
  errs::Error err = vrelenc::MarshalAppend(msg, enc, wbuf_);
  if (!err) err = WritePacket(st, Kind::Message, wbuf_);
  // For a last message the flush is left to the CloseSend that follows, so both can go out in one
  // write.
  if (!err && !last && !st.manual_flush_) err = FlushChecked(st);
  // One huge message should not keep its memory for the life of the connection.
  if (opts_.Stream.MaximumBufferSize > 0 && wbuf_.size() >= static_cast<size_t>(opts_.Stream.MaximumBufferSize)) {
    std::vector<uint8_t>().swap(wbuf_);
  }
  return err;
}

errs::Error Machine::SendError(StreamState& st, const errs::Error& e) {
  if (st.term_.set) return {};
  if (st.stop_.set) return st.stop_.err;
  st.writing_ = true;
  st.send_.Set(errs::Eof());
  TerminateStream(st, vrelstream::ErrSendingError());
  ebuf_.clear();
  vrelwire::AppendError(ebuf_, e);
  SendFinal(st, Kind::Error, false, ebuf_);
  st.writing_ = false;
  CheckFinished(st);
  return {};
}

// Closes the sending half only. The stream terminates here if the peer has closed its half too;
// otherwise receiving goes on.
errs::Error Machine::CloseSend(StreamState& st) {
  if (st.send_.set || st.term_.set) return {};
  if (st.stop_.set) return st.stop_.err;
  st.writing_ = true;
  st.send_.Set(vrelstream::ErrSendClosed());
  TerminateIfBothClosed(st);
  SendFinal(st, Kind::CloseSend, false, {});
  st.writing_ = false;
  CheckFinished(st);
  return {};
}

errs::Error Machine::Close(StreamState& st) {
  if (st.term_.set || st.stop_.set) return {};
  st.writing_ = true;
  TerminateStream(st, vrelstream::ErrSendingClose());
  SendFinal(st, Kind::Close, false, {});
  st.writing_ = false;
  CheckFinished(st);
  return {};
}

RecvResult Machine::Receive(StreamState& st) {
  using Status = RecvResult::Status;
  // The Invoke may still sit unflushed; without this, the caller would wait for an answer to a
  // call the peer has not seen.
  if (!st.recv_flushed_) {
    st.recv_flushed_ = true;
    if (errs::Error err = FlushChecked(st)) return {Status::kClosed, {}, err};
  }
  if (st.manual_flush_) {
    if (errs::Error err = FlushChecked(st)) return {Status::kClosed, {}, err};
  }
  if (st.has_msg_) {
    // The returned span points into msg_, so the stream may neither finish nor drop the message
    // until ReceiveDone.
    st.receiving_ = true;
    st.msg_held_ = true;
    return {Status::kMessage, st.msg_, {}};
  }
  if (st.recv_closed_.set) {
    st.receiving_ = false;
    errs::Error err = st.recv_closed_.err;
    CheckFinished(st);
    return {Status::kClosed, {}, err};
  }
  // A waiting receiver also keeps the stream from finishing; it must call Receive again after
  // kReceivable, or ReceiveDone to give up.
  st.receiving_ = true;
  return {Status::kWait, {}, {}};
}

void Machine::ReceiveDone(StreamState& st) {
  if (st.msg_held_) {
    st.msg_held_ = false;
    st.has_msg_ = false;
    // The larger buffer goes to the reader: if msg_ holds 8192 bytes of capacity and rbuf_ 1024,
    // the next big packet needs no new allocation.
    if (IsCurrent(st) && st.msg_.capacity() > rbuf_.capacity()) rbuf_.swap(st.msg_);
    st.msg_.clear();
  }
  st.receiving_ = false;
  CheckFinished(st);
  // Parsing had stopped at the untaken message and resumes now.
  if (IsCurrent(st)) Pump();
}

}  // namespace vrelmanager
