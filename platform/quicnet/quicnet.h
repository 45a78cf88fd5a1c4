// QUIC v1 connections over UDP on ngtcp2 with GnuTLS for the TLS 1.3 handshake, carrying one
// bidirectional stream each.
//
// Peers are judged by the program, not by the TLS library: the handshake hands the peer's chain
// (DER, leaf first, as sent) to the same tls::VerifyPeerCertificate hook the TCP TLS path uses,
// and its error refuses the peer; that error is what the dial or the handshake then reports.
//
// Threads: every ngtcp2 and GnuTLS call of a connection runs on one event loop (loop::Loop),
// under the connection's lock. A listener's datagrams are read on the loop it was given; client
// connections run on the loops of the ClientLoops they were dialled with (a few threads for all
// the connections of one dialer). Callers block in Read/Write/Accept/Dial on condition
// variables and hand work to the loop with Post, so no connection costs a thread of its own.
//
// Ownership: Conn and Listener are handles; the loop keeps a connection's state alive until the
// connection is closed (by Close, the peer, an error or the idle time-out); a normal close
// keeps it until what was written has been acknowledged, at most close_linger. ClientLoops is
// shared by its dialer and every connection dialled on it; the last of them to go waits for
// those closes, then stops and joins its threads (never from one of them: no caller's code
// runs on them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/loop/loop.h"
#include "platform/mutex/mutex.h"
#include "platform/net/stream.h"
#include "platform/tls/tls.h"

namespace quicnet {

extern const errs::Class kError;  // "quicnet"

struct Settings {
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds keep_alive{0};  // 0: no keep-alive pings
  // A connection whose handshake has not finished by then is dropped; for accepted connections
  // also one whose peer has not opened its stream by then.
  std::chrono::nanoseconds handshake_timeout{std::chrono::seconds(10)};
  // A listener's handshakes in flight at once: the first packet of one more peer is dropped
  // (the peer sends it again), so a flood of Initials holds a bounded amount of state.
  size_t max_handshakes = 1024;
  // How long a normal close may wait for what was written (and the stream's end) to be
  // acknowledged before the connection closes anyway (a peer that never opens its window).
  std::chrono::nanoseconds close_linger{std::chrono::seconds(3)};
};

// The peer closed the connection with application error code 0 (a normal end).
const errs::Error& ErrPeerClosedOK();
bool IsPeerClosedOK(const errs::Error& err);

// The cause of the error a Read or Write meets once the peer ended the stream abnormally
// (RESET_STREAM or STOP_SENDING); the text carries the peer's application code.
const errs::Error& ErrStreamReset();

struct Session;
struct Endpoint;
struct Creds;

// The event loops client connections run on: up to `max` loops, each started by the dial that
// needs it (round robin), so one connection costs one thread and many share a few. Any thread.
class ClientLoops {
 public:
  explicit ClientLoops(size_t max);
  // Waits (bounded by their close_linger) for the connections still sending what was written
  // before their close, then stops the loops (what was posted runs first) and joins them.
  ~ClientLoops();
  ClientLoops(const ClientLoops&) = delete;
  ClientLoops& operator=(const ClientLoops&) = delete;

  // The loop for the next connection; a loop that cannot start is an error only when none runs.
  errs::Result<loop::Loop*> Next();
  // The TLS credentials of `config`, made once while it stays the config dialled with.
  errs::Result<std::shared_ptr<Creds>> CredsFor(const std::shared_ptr<const tls::Config>& config);

 private:
  friend struct Session;
  friend class Conn;
  // A closed connection still sending (Hold) or done (Drop); loop threads and Close.
  void Hold();
  void Drop();

  const size_t max_;
  mutex::Mutex mu_;
  std::condition_variable idle_;
  size_t lingering_ GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<loop::Pool>> pools_ GUARDED_BY(mu_);  // one loop each
  size_t next_ GUARDED_BY(mu_) = 0;
  std::weak_ptr<const tls::Config> creds_config_ GUARDED_BY(mu_);
  std::shared_ptr<Creds> creds_ GUARDED_BY(mu_);
};

// One QUIC connection and its stream. Read and Write may run on two threads at once; Close
// and the deadline setters on any thread.
class Conn {
 public:
  // `loops`: the client loops a dialled connection runs on, kept until it is gone.
  explicit Conn(std::shared_ptr<Session> s, std::shared_ptr<ClientLoops> loops = nullptr);
  ~Conn();  // closes with code 0 when not closed
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Waits for the peer's first bidirectional stream (accepted connections; a dialled one has
  // its stream already). Fails when the connection fails or ctx ends.
  errs::Error AcceptStream(const context::Context& ctx);
  bool HasStream() const;

  // At least one byte, errs::Eof() after the peer's FIN, the connection's error otherwise.
  // Once the peer resets the stream, Read and Write fail at once (ErrStreamReset as cause).
  errs::Result<size_t> Read(std::span<uint8_t> buf);
  // Queues all of data (waiting while too much is unacknowledged).
  errs::Result<size_t> Write(std::span<const uint8_t> data);
  // The application code of the peer's RESET_STREAM or STOP_SENDING, if it sent one.
  std::optional<uint64_t> ResetCode() const;
  // Ends the stream abnormally both ways (RESET_STREAM and STOP_SENDING with `code`); the
  // connection stays until closed.
  void ResetStream(uint64_t code);
  // time_point::max(): no deadline. A passed deadline fails Read/Write with a time-out.
  void SetReadDeadline(std::chrono::steady_clock::time_point t);
  void SetWriteDeadline(std::chrono::steady_clock::time_point t);
  // Interrupts the Read blocked now or the next one (net::ErrInterrupted()).
  void Interrupt();

  // Closes the connection with an application error code; later calls do nothing. Code 0 (a
  // normal close) first sends what was written and the stream's end, and closes once the peer
  // has them or close_linger has passed; any other code closes at once, dropping unsent bytes.
  // Neither blocks: the loop finishes the close.
  errs::Error CloseWithError(uint64_t code, std::string_view reason);

  // The loop-side face, for a consumer that runs on the connection's loop instead of blocking
  // in Read and Write (the listening server's loop connections). Loop thread only, and a
  // connection uses either this face or Read/Write.
  loop::Loop& Loop() const;
  // From now on `ready` runs on the loop, outside every call of this face, whenever TryRead or
  // TryWrite may do what they could not before; once soon after this call too. nullptr: no more.
  void OnReady(std::function<void()> ready);
  // Stream bytes: n > 0; 0 when none are there yet (or the peer has not opened its stream);
  // errs::Eof() after the peer's FIN; the connection's error. Reading gives the peer window.
  errs::Result<size_t> TryRead(std::span<uint8_t> buf);
  // Whether TryRead has something to give now (bytes, the end or an error).
  bool Readable() const;
  // Queues and sends what the send limit takes now: n <= data.size(), 0 when it is full.
  errs::Result<size_t> TryWrite(std::span<const uint8_t> data);

  tls::ConnectionState State() const;
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  std::shared_ptr<ClientLoops> loops_;  // before s_: outlives the session's last use here
  std::shared_ptr<Session> s_;
};

// Listeners on UDP sockets that share one port (SO_REUSEPORT). The kernel keeps a peer's packets
// to one socket by the peer's address; when that address changes (a NAT's new mapping), they
// reach another socket, whose listener hands them to the one that has the connection. Any thread.
class ListenerGroup {
 public:
  ListenerGroup() = default;
  ListenerGroup(const ListenerGroup&) = delete;
  ListenerGroup& operator=(const ListenerGroup&) = delete;

 private:
  friend struct Endpoint;
  friend class Listener;
  void Add(const std::string& cid, const std::shared_ptr<Endpoint>& ep);
  void Drop(const std::string& cid);
  std::shared_ptr<Endpoint> Owner(const std::string& cid);

  mutex::Mutex mu_;
  std::map<std::string, std::weak_ptr<Endpoint>> owners_ GUARDED_BY(mu_);  // by connection ID
};

// Serves QUIC on one UDP socket. Accept returns connections whose handshake has finished.
class Listener {
 public:
  // Takes the bound UDP socket `fd`. `loop` runs the socket and must outlive the listener;
  // nullptr: the listener runs a loop of its own.
  // `group`: the listeners of the other sockets on the port, if any.
  static errs::Result<std::unique_ptr<Listener>> Listen(int fd, std::shared_ptr<const tls::Config> config,
                                                        Settings settings, loop::Loop* loop,
                                                        std::shared_ptr<ListenerGroup> group = nullptr);
  ~Listener();

  // Waits for the next connection; fails with net::ErrClosed() once closed, or ctx's error.
  errs::Result<std::unique_ptr<Conn>> Accept(const context::Context& ctx);
  // Closes every connection not yet accepted and stops reading the socket (the socket stays
  // open: the caller closes it). Accepted connections are closed too.
  errs::Error Close();
  std::string Addr() const;
  // From now on every connection whose handshake finishes goes to `fn` on the listener's loop
  // thread instead of to Accept (those waiting for Accept go too); none once closed.
  void ServeOnLoop(std::function<void(std::unique_ptr<Conn>)> fn);

 private:
  Listener(std::shared_ptr<Endpoint> ep, std::unique_ptr<loop::Pool> own) : ep_(std::move(ep)), own_(std::move(own)) {}
  std::shared_ptr<Endpoint> ep_;
  std::unique_ptr<loop::Pool> own_;
};

// Dials `address` ("host:port") on one of `loops` and opens the connection's stream; bounded by
// ctx and by the handshake time-out.
errs::Result<std::unique_ptr<Conn>> Dial(const context::Context& ctx, std::string_view address,
                                         std::shared_ptr<const tls::Config> config, Settings settings,
                                         std::shared_ptr<ClientLoops> loops);

// The local address of a UDP socket, "host:port".
std::string SocketAddr(int fd);

}  // namespace quicnet
