// Machine: the protocol of one vrel connection as a state machine without threads, locks or
// system calls.
//
// A Machine holds what a connection manager knows: the packet reader's state, the frame
// writer's pending bytes, the one current stream with its state table, the one-stream
// semaphore, invoke and metadata pairing, soft and hard cancel with the grace period, and the
// inactivity time-out. A driver does the I/O around it: it feeds the bytes it read (Received),
// the end of input or a read failure (ReadFailed), writes what Output gives and reports it
// (Written), calls Tick at NextDeadline, and acts on the events it takes (TakeEvents). The
// server's event loop drives it from socket events and timers; the client connection drives it
// from the caller's thread, which reads its own answer. Time comes in as `now`; nothing here
// reads a clock.
//
// Streams. Every stream is a StreamState, shared between the machine (while it is the current
// stream) and the driver's stream handle, which may keep it after the machine has moved on or
// is gone: its state then stays terminated and every operation on it fails or does nothing. The
// stream operations take the StreamState and change the machine's output and events.
//
// Output and flush points. Stream operations append frames to one pending buffer. Output() is
// the part up to the last flush point: a final packet (CloseSend, Close, Error, Cancel), a
// flushing MsgSend, Flush, a first Receive, or the writer's threshold (WriterBufferSize) set
// one; bytes behind it wait for the next. An answer sent with MsgSend(last) and then CloseSend
// therefore leaves in one write. While flushed bytes of a stream are not yet reported Written,
// the stream counts as sending (a soft cancel finds it busy, and it cannot finish). A new
// stream drops the bytes that were never flushed.
//
// Threads: none of its own. One thread at a time may call a Machine and the StreamStates it
// gave out; the driver serialises (a loop thread, or a mutex on the client). Spans it returns
// (Output, Receive's data) stay valid until the next call that changes the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "vrel/vrel.h"
#include "vrel/vrelmanager/options.h"
#include "vrel/vrelmetadata/metadata.h"
#include "vrel/vrelstats/stats.h"
#include "vrel/vrelwire/wire.h"

namespace vrelmanager {

using TimePoint = std::chrono::steady_clock::time_point;

// Which side of the connection the machine runs. A client machine makes streams with
// NewClientStream and treats an Invoke from the peer as a protocol error; a server machine
// takes invocations after Accept.
enum class Role { kClient, kServer };

class Machine;

// One stream's state (the signals of a stream, as plain fields). Read-only for drivers.
class StreamState {
 public:
  uint64_t ID() const { return id_; }
  // "cli" or "srv".
  const char* KindName() const { return client_ ? "cli" : "srv"; }
  const std::string& RPC() const { return rpc_; }
  bool IsTerminated() const { return term_.set; }
  bool IsFinished() const { return fin_; }
  bool Invoked() const { return invoked_; }
  // The peer will send nothing more (it closed its sending side, or the stream terminated).
  bool RemoteClosed() const { return recv_.set; }
  bool IsCancelled() const { return cancel_.set; }
  // The termination error; none before.
  const errs::Error& TermErr() const { return term_.err; }
  // The cancel error, when cancelled.
  const errs::Error& CancelErr() const { return cancel_.err; }
  // A message or the end of receiving waits for the receiver.
  bool ReceiveReady() const { return has_msg_ || recv_closed_.set; }
  // A receive is in progress: Receive found nothing yet, or its data is not Done.
  bool Receiving() const { return receiving_; }
  // Flushed bytes of this stream wait to be written.
  bool Sending() const;

 private:
  friend class Machine;
  struct Sig {
    bool set = false;
    errs::Error err;
    // Sets with e unless set already; true for the call that set it.
    bool Set(const errs::Error& e) {
      if (set) return false;
      set = true;
      err = e;
      return true;
    }
  };

  uint64_t id_ = 0;
  bool client_ = false;
  std::string rpc_;
  vrelstats::Stats* stats_ = nullptr;
  uint64_t msg_id_ = 0;            // message ID of the last packet this side sent
  bool recv_flushed_ = false;      // the first-receive flush ran, or a MsgSend came first
  bool manual_flush_ = false;
  Sig send_, recv_, term_, cancel_, stop_;
  bool invoked_ = false;
  bool fin_ = false;
  // The one-slot receive buffer: a message, or the close error that ends receiving.
  bool has_msg_ = false;
  std::vector<uint8_t> msg_;
  Sig recv_closed_;
  bool receiving_ = false;
  bool msg_held_ = false;          // Receive gave out msg_ and it is not Done yet
  bool writing_ = false;           // an operation is writing this stream's packets
  Machine* owner_ = nullptr;       // the machine while this is its current stream
};
using StreamRef = std::shared_ptr<StreamState>;

// What the driver must act on, in the order it happened.
struct Event {
  enum class Type : uint8_t {
    // Server: a stream was invoked (stream, its rpc name, the metadata sent for it). The
    // acceptance that Accept started is over.
    kInvoked,
    // Server: the wait for an invocation failed (err): bad metadata, the inactivity time-out.
    // The machine keeps running; the acceptance is over and the semaphore free.
    kAcceptFailed,
    // A message or the end of receiving now waits for the stream's receiver.
    kReceivable,
    // The stream finished: terminated, and no receive or send in progress. Unblocked() may
    // have become true.
    kFinished,
    // The connection is terminated (err, as TermErr): the driver closes the transport.
    kTerminated,
  };
  Type type;
  StreamRef stream;
  errs::Error err;
  vrelmetadata::Metadata md;
};

// What Receive found.
struct RecvResult {
  enum class Status : uint8_t { kMessage, kClosed, kWait };
  Status status = Status::kWait;
  std::span<const uint8_t> data;  // kMessage: valid until ReceiveDone
  errs::Error err;                // kClosed: EOF after the peer's CloseSend/Close, or the stream's error
};

class Machine {
 public:
  Machine(Role role, Options opts);
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  // Streams still held by drivers become terminated (manager closed) and detached.
  ~Machine();

  Role GetRole() const { return role_; }

  // --- input from the transport ---

  // Bytes read from the transport. Parses and dispatches every whole packet it can; a Message
  // that waits for its receiver, or an invocation the server has not accepted yet, pauses the
  // parsing (the bytes stay buffered) until the receiver or Accept takes it.
  void Received(std::span<const uint8_t> bytes);
  // False while parsing is paused or the machine is terminated: the driver need not read.
  bool WantsInput() const;
  // The read failed (errs::Eof() at the end of input). Packets already received are dispatched
  // first; then the machine terminates (manager closed around the error, resets also "closed").
  void ReadFailed(const errs::Error& err);

  // --- output to the transport ---

  // The bytes to write now, up to the last flush point; empty once terminated.
  std::span<const uint8_t> Output() const;
  // n bytes of Output were written.
  void Written(size_t n);
  // The write failed: terminates (as a read failure does).
  void WriteFailed(const errs::Error& err);

  // --- time ---

  // When Tick must run next: the inactivity time-out of an acceptance, the end of a soft
  // cancel's grace period. None when nothing is timed.
  std::optional<TimePoint> NextDeadline() const;
  // Runs what is due at now.
  void Tick(TimePoint now);

  // --- events ---

  // Moves the events since the last call into out (cleared first), oldest first; swapping
  // buffers keeps a steady driver free of allocations.
  void TakeEvents(std::vector<Event>& out);
  bool HasEvents() const { return !events_.empty(); }

  // Gives back the capacity of buffers that hold nothing now beyond `keep` bytes each: the
  // driver calls it when the connection goes idle, so one large call does not stay resident.
  void Trim(size_t keep);

  // --- the connection ---

  // Terminates with err (the first call only): the current stream is cancelled (with the
  // cancellation error when err is the end of input), pending output dropped, kTerminated given.
  void Terminate(const errs::Error& err);
  bool Terminated() const { return term_.has_value(); }
  // The termination error; none before.
  errs::Error TermErr() const { return term_ ? *term_ : errs::Error(); }
  // The current stream has finished, or there has been none.
  bool Unblocked() const { return !cur_ || cur_->fin_; }
  // The current stream (the last one made); null before the first.
  const StreamRef& Current() const { return cur_; }

  // --- streams ---

  // Client: a new stream (ID: the current's plus 1, from 1) with kind "cli". Fails with the
  // termination error; returns null (and changes nothing) while the semaphore is held or the
  // previous stream has not finished: the caller waits for kFinished (or its context) and asks
  // again.
  errs::Result<StreamRef> NewClientStream(std::string_view rpc);

  // Server: wait for the next invocation (the RPC server's NewServerStream). Once the previous
  // stream has finished the semaphore is taken and the inactivity time-out (if any) starts; the
  // next Invoke then gives kInvoked with its stream, and failures kAcceptFailed. Fails at once
  // with the termination error; a second Accept while one runs changes nothing.
  errs::Error Accept(TimePoint now);
  // The server gives up waiting (its context ended): the acceptance ends, the semaphore is free.
  void StopAccept();
  bool Accepting() const { return accepting_; }

  // The stream operations of vrel streams. Errors are those of the stream state table; a
  // write to a stream that is not the current one fails as on a terminated stream.
  // One packet of kind, not flushed (the client's InvokeMetadata, Invoke and request Message).
  [[nodiscard]] errs::Error RawWrite(StreamState& st, vrelwire::Kind kind, std::span<const uint8_t> data);
  [[nodiscard]] errs::Error Flush(StreamState& st);
  // One message; flushed unless `last` (the answer that a CloseSend follows) or manual flush.
  [[nodiscard]] errs::Error MsgSend(StreamState& st, const vrel::Message& msg, const vrel::Encoding& enc,
                                    bool last = false);
  [[nodiscard]] errs::Error SendError(StreamState& st, const errs::Error& err);
  [[nodiscard]] errs::Error CloseSend(StreamState& st);
  [[nodiscard]] errs::Error Close(StreamState& st);
  void SetManualFlush(StreamState& st, bool on) { st.manual_flush_ = on; }
  // The next message, the end of receiving, or kWait (the receive stays in progress: the driver
  // reads more, or waits for kReceivable, and calls again). The first call flushes what the
  // stream wrote (its error is returned as kClosed).
  RecvResult Receive(StreamState& st);
  // The receiver is done with the data (or gives up waiting): the receive ends.
  void ReceiveDone(StreamState& st);

  // The stream's caller's context ended with err: soft cancel (a Cancel packet, the connection
  // kept) when SoftCancel is on and the stream is a server stream or an invoked client stream;
  // else hard (the connection terminated unless the stream had finished). A soft cancel that
  // finds the stream sending terminates the connection, or with SoftCancelGrace waits for the
  // send to end until now + grace.
  void Cancel(StreamState& st, const errs::Error& err, TimePoint now);

 private:
  class InputSource;

  void Pump();
  bool pumping_ = false;
  // Dispatches one packet; false when it must wait (kept in held_).
  bool Dispatch(vrelwire::Packet& pkt);
  bool DispatchInvocation(vrelwire::Packet& pkt);
  void HandlePacket(StreamState& st, vrelwire::Packet& pkt);
  void AbandonForNewer(StreamState& cur);
  void StartAcceptance();
  void EndAcceptance();
  StreamRef MakeStream(uint64_t id, bool client, std::string_view rpc);

  void TerminateStream(StreamState& st, const errs::Error& err);
  void TerminateIfBothClosed(StreamState& st);
  void CloseReceive(StreamState& st, const errs::Error& err);
  void CheckFinished(StreamState& st);
  void CancelStep(StreamState& st, const errs::Error& err);
  bool TrySendCancel(StreamState& st);

  errs::Error WritePacket(StreamState& st, vrelwire::Kind kind, std::span<const uint8_t> data);
  void SendFinal(StreamState& st, vrelwire::Kind kind, bool control, std::span<const uint8_t> data);
  void AppendFrame(StreamState& st, const vrelwire::Frame& fr);
  errs::Error FlushChecked(StreamState& st);
  void FlushPoint();
  bool IsCurrent(const StreamState& st) const { return st.owner_ == this; }
  friend class StreamState;

  const Role role_;
  Options opts_;
  std::optional<errs::Error> term_;
  std::vector<Event> events_;

  // Input: bytes not yet parsed, the packet reader over them, a packet that must wait.
  std::unique_ptr<InputSource> src_;
  std::unique_ptr<vrelwire::Reader> rd_;
  std::optional<vrelwire::Packet> held_;
  std::optional<errs::Error> read_err_;  // a read failure seen once the input is parsed
  std::vector<uint8_t> rbuf_;            // the packet buffer reused between packets
  int small_ = 0;

  // Output: pending frames; [0, flushed_) is Output, the rest waits for a flush point.
  std::vector<uint8_t> out_;
  size_t out_off_ = 0;   // written so far
  size_t flushed_ = 0;   // end of the flushed part
  size_t wsize_;         // writer threshold
  // Unwritten flushed bytes always belong to the current stream: a stream finishes only once
  // its bytes are written, and only then can another one start.
  std::vector<uint8_t> wbuf_;   // marshal buffer
  std::vector<uint8_t> ebuf_;   // error payload buffer

  StreamRef cur_;
  bool sem_held_ = false;
  bool accepting_ = false;        // an Accept waits for its invocation
  TimePoint accept_start_{};      // when it was asked for: the inactivity time-out runs from here
  bool accept_active_ = false;    // ... and has taken the semaphore
  std::optional<TimePoint> accept_deadline_;
  vrelmetadata::Metadata md_;     // metadata kept for md_id_
  uint64_t md_id_ = 0;
  bool have_md_ = false;
  uint64_t invoked_id_ = 0;       // stream ID of the last Invoke read

  // A soft cancel waiting for its stream to stop sending.
  StreamRef cancel_st_;
  errs::Error cancel_err_;
  std::optional<TimePoint> cancel_deadline_;
};

}  // namespace vrelmanager
