// Stream: one RPC stream on a vrel connection.
//
// The stream turns sends, receives and closes into packets on the connection's shared frame
// writer, takes the packets the connection hands it (HandlePacket), and keeps its life state in
// seven set-once signals. With a Pump, a receiver reads the connection on its own thread while
// it waits, and a message it reads for itself comes in through DeliverOwn.
//
// Threads: whoever reads the connection (its reader thread, or a caller reading for itself)
// calls HandlePacket; the stream's user calls the send, receive and close operations; the
// manager's stream thread calls Cancel, TryCancel, SendCancel and StopWrites. Locks: mu_ makes state changes atomic, write_ serialises senders (message counter,
// writer, wbuf_), read_ serialises receivers; mu_ is taken before write_ and released before a
// final packet goes to the transport, so the reader thread never waits on the transport.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "vrel/vrel.h"
#include "vrel/vrelsignal/signal.h"
#include "vrel/vrelsignal/waiter.h"
#include "vrel/vrelstats/stats.h"
#include "vrel/vrelwire/wire.h"

namespace vrelstream {

class Stream;

// Lets a stream's receiver read the connection on its own thread instead of waiting for the
// connection's reader thread to hand it a packet (one thread wake-up fewer per message).
class Pump {
 public:
  virtual ~Pump() = default;
  // Reads one packet for `receiver` and dispatches it, a message for `receiver` included;
  // false when this thread cannot read now and must wait for the packet (or a poke).
  virtual bool ReadFor(Stream& receiver) = 0;
  // The receiver is done with what it read.
  virtual void DoneReading() = 0;
};

// Set by the connection manager.
struct InternalOptions {
  vrel::Transport* transport = nullptr;
  // Called once, by whichever thread finishes the stream.
  std::function<void()> fin;
  // Called once, by whichever thread terminates the stream, with the stream's locks held.
  std::function<void()> terminated;
  Pump* pump = nullptr;
  std::string kind;  // "cli" or "srv"
  std::string rpc;
  vrelstats::Stats* stats = nullptr;
};

struct Options {
  // Largest frame data; 0 means 65536, negative means one frame per packet.
  int SplitSize = 0;
  // MsgSend leaves its frames in the writer until the next flush.
  bool ManualFlush = false;
  // A marshalled message this large or larger is not kept as the reusable buffer; 0: always kept.
  int MaximumBufferSize = 0;
  InternalOptions Internal;
};

// A mutex that can tell whether it is held.
class InspectMutex {
 public:
  void Lock() {
    mu_.lock();
    held_.store(1, std::memory_order_seq_cst);
  }
  bool TryLock() {
    if (!mu_.try_lock()) return false;
    held_.store(1, std::memory_order_seq_cst);
    return true;
  }
  void Unlock() {
    held_.store(0, std::memory_order_seq_cst);
    mu_.unlock();
  }
  bool Unlocked() const { return held_.load(std::memory_order_seq_cst) == 0; }

 private:
  std::mutex mu_;
  std::atomic<uint32_t> held_{0};
};

// One-slot hand-off of message data from the reader thread to the receiver.
class PacketBuffer {
 public:
  // Hands data over; returns once the receiver is done with it or the buffer is closed.
  void Put(std::span<const uint8_t> data);
  // The waiting data (marked held), or the close error.
  errs::Result<std::span<const uint8_t>> Get();
  // The receiver is done with the data.
  void Done();
  // Closes with err (the first close error stays); waits while a receiver holds data.
  void Close(const errs::Error& err);
  // Hands data over without waiting, for a receiver that read it itself; nothing happens when
  // data waits already or the buffer is closed.
  void Offer(std::span<const uint8_t> data);
  // Data or the close error waits.
  bool Ready();
  // Waits until Ready or poked; returns Ready.
  bool WaitReady();
  // Wakes WaitReady once.
  void Poke();

 private:
  std::mutex mu_;
  vrelsignal::Waiter w_;
  errs::Error err_;
  std::span<const uint8_t> data_;
  bool set_ = false;
  bool held_ = false;
  bool poked_ = false;
};

class Stream : public vrel::Stream {
 public:
  // Resets the writer: bytes an earlier stream left unflushed are dropped.
  Stream(const context::Context& parent, uint64_t id, vrelwire::Writer& wr, Options opts);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() override;

  uint64_t ID() const { return sid_; }
  const std::string& KindName() const { return opts_.Internal.kind; }
  const std::string& RPC() const { return opts_.Internal.rpc; }
  // "<str %p s:%d k:%s r:%s>"
  std::string String() const;

  // Made on first use: most client streams never ask for it.
  context::Context Context() const override;
  const vrelsignal::Signal& Terminated() const { return term_; }
  const vrelsignal::Signal& Finished() const { return fin_; }
  bool IsTerminated() const { return term_.IsSet(); }
  bool IsFinished() const { return fin_.IsSet(); }
  bool Invoked() const { return invoke_.IsSet(); }
  // The peer will send nothing more (it closed its sending side, or the stream terminated).
  bool RemoteClosed() const { return recv_.IsSet(); }
  void SetManualFlush(bool on) { manual_flush_.store(on, std::memory_order_relaxed); }

  // Called by the reader thread; an error means the connection must end.
  errs::Error HandlePacket(const vrelwire::Packet& pkt);
  // A message for this stream that the thread receiving on it read itself; its data must stay
  // valid until that receive is done.
  void DeliverOwn(const vrelwire::Packet& pkt);
  // Makes a receiver that waits for a packet try to read for itself again.
  void Poke() { pbuf_.Poke(); }
  // A message or the end of receiving waits for the receiver.
  bool ReceiveReady() { return pbuf_.Ready(); }

  errs::Error RawWrite(vrelwire::Kind kind, std::span<const uint8_t> data);
  errs::Error RawFlush();
  errs::Result<std::vector<uint8_t>> RawRecv();
  errs::Error MsgSend(const vrel::Message& msg, const vrel::Encoding& enc) override;
  errs::Error MsgSendLast(const vrel::Message& msg, const vrel::Encoding& enc) override;
  errs::Error MsgRecv(vrel::Message& msg, const vrel::Encoding& enc) override;
  errs::Error SendError(const errs::Error& err);
  // busy, error
  std::pair<bool, errs::Error> SendCancel(errs::Error err);
  errs::Error Close() override;
  errs::Error CloseSend() override;
  // Returns whether the stream had finished already.
  bool Cancel(errs::Error err);
  // finished, locked
  std::pair<bool, bool> TryCancel(errs::Error err);
  void StopWrites(errs::Error err);

 private:
  void TerminateLocked(const errs::Error& err);
  void TerminateIfBothClosed();
  void CheckFinished();
  errs::Error CheckRecvFlush();
  errs::Error RawWriteLocked(vrelwire::Kind kind, std::span<const uint8_t> data);
  errs::Error SendPacketLocked(vrelwire::Kind kind, bool control, std::span<const uint8_t> data);
  errs::Error RawFlushLocked();
  bool CancelLocked(const errs::Error& err);
  errs::Error CancelOr(const errs::Error& err) const;
  // The next message's data (held until pbuf_.Done), read on this thread where it can be.
  errs::Result<std::span<const uint8_t>> NextData(bool& read);
  // After NextData and pbuf_.Done: lets go of the connection's reading if NextData read.
  void DoneReading(bool read);
  errs::Error Send(const vrel::Message& msg, const vrel::Encoding& enc, bool flush);

  context::Context parent_;
  mutable std::mutex ctx_mu_;
  mutable std::optional<context::Context> ctx_;  // guarded by ctx_mu_
  mutable context::CancelFunc ctx_cancel_;       // guarded by ctx_mu_
  bool ctx_done_ = false;                        // the stream finished; guarded by ctx_mu_
  Options opts_;
  std::atomic<bool> manual_flush_;
  const uint64_t sid_;

  InspectMutex write_;
  InspectMutex read_;
  std::atomic<bool> recv_flushed_{false};  // the first-receive flush has run (or a MsgSend came)

  vrelwire::ID id_;  // Message: last sent message ID; guarded by write_
  vrelwire::Writer& wr_;
  PacketBuffer pbuf_;
  std::vector<uint8_t> wbuf_;  // guarded by write_

  InspectMutex mu_;
  vrelsignal::Signal send_, recv_, term_, fin_, cancel_, stop_, invoke_;
};

// Error values of the package (class "vrel").
const errs::Error& ErrSendClosed();
const errs::Error& ErrSendingError();
const errs::Error& ErrSendingClose();
const errs::Error& ErrBothClosed();

}  // namespace vrelstream
