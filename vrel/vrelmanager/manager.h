// Manager: runs one vrel connection with threads of its own.
//
// Only the thread-per-connection server (vrelserver::Server::ServeOne) uses it; the client
// connection and the event-loop server drive the protocol Machine (machine.h) instead, which
// keeps the same rules without threads.
//
// A Manager owns the connection's transport, its packet reader and its frame writer, and two
// threads: the reader thread, which reads packets and hands each to the current stream (or an
// invocation to the caller waiting in NewServerStream), and the stream thread, which cancels the
// current stream when its caller's context ends or the manager terminates. One stream at a time:
// a one-slot semaphore, and a wait for the previous stream to finish, keep a second stream from
// starting while the first is alive. A packet that follows an Invoke waits until that stream is
// installed; any other packet for a newer stream (one never invoked) is a protocol error that
// terminates the manager, so the connection never stops being read.
//
// Reading turns. Every thread wake-up on a call's path costs tens of microseconds, so over a
// transport with interruptible reads the threads that wait for a packet read it themselves: a
// server waiting for an invocation, a receiver waiting for a message, a new stream waiting for
// the previous one to end. Who reads is the turn (turn_): the reader thread's, a caller's, or
// lent (a caller read and went on; the next caller to wait takes it without any hand-off). The
// reader thread takes a lent turn back once it has gone unused for a while (and sleeps until
// given the turn while a caller waits in one long read), so that a packet arriving while no
// caller reads (a cancel, the peer's close) is still seen. A caller that finds the reader thread reading
// asks for the turn and interrupts the read; the reader thread then lends the turn and pokes
// the waiting caller. A caller reads only what it can dispatch without waiting; anything else
// goes back to the reader thread with the turn (stash_), which dispatches it as always. A caller
// waiting in a read is interrupted when its context ends or its stream terminates. Without
// interruptible reads the reader thread reads everything. A unary call on a busy connection
// then wakes no thread but the two the network wakes, as a single-threaded server would.
//
// Watching a stream that ends normally needs no work from the stream thread: the thread that finishes the stream gives the semaphore back itself. The
// stream thread only runs when a context ends or the manager terminates.
//
// Locking: mu_ guards the semaphore, the turn, the packet and record hand-offs and the stream
// thread's watch state. It is never held while calling into a stream or the transport's reads;
// streams call back (OnStreamFinished, OnStreamTerminated) with their own locks held, so the
// order is stream locks, then mu_. The packet reader and its buffer belong to the turn's holder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "vrel/vrel.h"
#include "vrel/vrelmanager/options.h"
#include "vrel/vrelsignal/signal.h"
#include "vrel/vrelsignal/waiter.h"
#include "vrel/vrelstats/stats.h"
#include "vrel/vrelstream/stream.h"
#include "vrel/vrelwire/wire.h"

namespace vrelmanager {

class Manager {
 public:
  // Starts the reader thread and the stream thread. When either cannot be started the manager
  // is terminated from the start (StartError says why) and every call on it fails.
  Manager(std::shared_ptr<vrel::Transport> tr, Options opts);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Terminates (as Close) and joins both threads.
  ~Manager();

  errs::Result<std::shared_ptr<vrelstream::Stream>> NewClientStream(const context::Context& ctx, std::string_view rpc);

  struct ServerStream {
    std::shared_ptr<vrelstream::Stream> stream;
    std::string_view rpc;  // the stream's own rpc name: valid while the stream lives
  };
  errs::Result<ServerStream> NewServerStream(const context::Context& ctx);

  // Set when the manager has terminated; holds the reason.
  const vrelsignal::Signal& Closed() const { return term_; }
  // Set when the current stream has finished; already set when there has been no stream.
  std::shared_ptr<const vrelsignal::Signal> Unblocked() const;
  // Terminates with "manager closed: Close called", waits for both threads and the transport's
  // close, and returns the transport's close result.
  errs::Error Close();
  vrel::Transport& Transport() const { return *tr_; }
  // The threads::kError that kept the constructor from starting its threads, or none.
  const errs::Error& StartError() const { return start_err_; }
  std::string String() const;

 private:
  class TransportSink;
  class TransportSource;
  struct StreamInfo {
    context::Context ctx;
    std::shared_ptr<vrelstream::Stream> stream;
    bool cli = false;
  };
  enum class WatchState { kIdle, kWatching, kBusy };
  enum class Turn { kThread, kCaller, kLent };
  class StreamPump;

  void Terminate(const errs::Error& err);
  void ManageReader();
  bool TakeTurn();
  errs::Result<vrelwire::Packet> ReadNext();
  bool Dispatch(const vrelwire::Packet& pkt);
  bool OfferInvoke(const vrelwire::Packet& pkt);
  // A caller's turn: whether it has it (or has just claimed it) under mu_; asks for it otherwise.
  bool ClaimTurnLocked(bool may_read);
  void ReleaseTurn();
  void ReleaseTurnLocked();
  enum class Read { kNone, kDispatched, kInvoke };
  // Reads and dispatches one packet on a caller's thread holding the turn. An invocation for a
  // new stream is kept in *inv when inv is given.
  Read ReadAsCaller(vrelstream::Stream* receiver, std::optional<vrelwire::Packet>* inv);
  bool DispatchAsCaller(vrelwire::Packet& pkt, vrelstream::Stream* receiver);
  // Waits under mu_ until ready(), reading while this caller may (may_read) and can have the turn.
  template <class Ready>
  void WaitReading(std::unique_lock<std::mutex>& lock, bool may_read, std::optional<vrelwire::Packet>* inv,
                   Ready ready);
  void OnStreamTerminated();
  bool HoldsTurnLocked() const;
  void AbandonForNewer(vrelstream::Stream& cur);
  // Interrupts the read of a caller holding the turn on another thread, so it looks again at
  // what it waits for.
  void InterruptCallerLocked();
  void ManageStreams();
  void HandleStreamEnd(const StreamInfo& rec, bool terminated);
  std::pair<bool, errs::Error> SendCancel(vrelstream::Stream& st, const errs::Error& err);
  void WaitFinishToken();
  void ReleaseSemaphore();
  errs::Error AcquireSemaphore(const context::Context& ctx, bool may_read, std::optional<vrelwire::Packet>* inv);
  // reg: a registration that wakes every waiter when ctx ends; it becomes the stream thread's.
  errs::Result<std::shared_ptr<vrelstream::Stream>> NewStream(const context::Context& ctx, uint64_t id,
                                                              const char* kind, std::string rpc,
                                                              context::Registration reg);
  void OnStreamFinished(uint64_t id);
  void NotifyAll();
  context::Registration WakeOnDone(const context::Context& ctx);

  std::shared_ptr<vrel::Transport> tr_;
  std::unique_ptr<TransportSink> sink_;
  std::unique_ptr<TransportSource> source_;
  vrelwire::Writer wr_;
  vrelwire::Reader rd_;
  Options opts_;

  vrelsignal::Signal term_;    // the manager is terminated; holds the reason
  vrelsignal::Signal stream_;  // the stream thread has ended
  vrelsignal::Signal read_;    // the reader thread has ended
  vrelsignal::Signal tport_;   // the transport is closed; holds its Close result

  // The current stream (the stream buffer). Its own small lock instead of mu_, so the reader
  // thread's look-up per packet never waits for the hand-off state.
  std::shared_ptr<vrelstream::Stream> Current() const {
    std::lock_guard lock(cur_mu_);
    return cur_;
  }
  mutable std::mutex cur_mu_;
  std::shared_ptr<vrelstream::Stream> cur_;  // guarded by cur_mu_; replaced under mu_ as well

  mutable std::mutex mu_;
  // Waits on the fields below, one waiter per party so that a change wakes only who cares:
  // the reader thread, callers making streams, and the stream thread.
  vrelsignal::Waiter reader_w_, caller_w_, stream_w_;
  vrelsignal::Waiter turn_w_;  // the reader thread waiting for its reading turn
  bool terminated_ = false;                     // guarded by mu_; mirrors term_
  bool sem_held_ = false;                       // the one-stream semaphore; guarded by mu_
  bool client_role_ = false;                    // a client stream was asked for; guarded by mu_
  std::atomic<bool> client_role_seen_{false};   // client_role_ is set (fast path)
  const vrelwire::Packet* offered_ = nullptr;   // invocation offered by the reader; guarded by mu_
  // Stream ID of the last Invoke read: only its packets may wait for their stream. Written by
  // the turn's holder, read by the reader thread after the hand-over of the turn.
  std::atomic<uint64_t> invoked_{0};
  bool pdone_ = false;                          // the taker is done with the offered packet; mu_
  WatchState state_ = WatchState::kIdle;        // the stream thread's watch; guarded by mu_
  StreamInfo watch_;                            // guarded by mu_
  context::Registration watch_reg_;             // wakes the stream thread; guarded by mu_
  bool fin_token_ = false;                      // finish token of the watched stream; mu_

  // Reading turns (above); all guarded by mu_ but the counter.
  const bool interruptible_;
  std::unique_ptr<StreamPump> pump_;
  Turn turn_ = Turn::kThread;
  std::thread::id turn_owner_;                  // the caller holding the turn
  bool turn_wanted_ = false;                    // a caller waits for the reader thread's turn
  bool reader_deep_ = false;                    // the reader thread sleeps until given the turn
  std::optional<vrelwire::Packet> stash_;       // read by a caller, left to the reader thread
  std::atomic<uint64_t> caller_reads_{0};       // packets read by callers
  uint64_t reader_seen_ = 0;                    // caller_reads_ at the reader thread's last look
  // The packet reader's buffer and its shrink count; the turn holder's.
  std::vector<uint8_t> rbuf_;
  int small_ = 0;

  std::thread reader_thread_;
  std::thread stream_thread_;
  errs::Error start_err_;  // set by the constructor only
};

}  // namespace vrelmanager
