// Conn: the client end of one vrel connection, driven from the callers' threads.
//
// The connection's protocol is a vrelmanager::Machine; Conn starts no threads. A unary call
// takes a stream of the machine (one at a time), writes the invoke metadata of its context when
// there is any, the Invoke and the encoded request without flushing, closes its sending side
// (one write: the call leaves in one system call when it fits the writer's buffer), and then
// reads the connection itself until its answer has come. Several threads may call one Conn;
// calls run one after another, a caller waiting for the previous stream sleeps until it finishes.
//
// Cancellation: a call registers on its context; when the context ends, the registering thread
// runs the machine's cancel (soft: the Cancel packet is written by that thread; hard: the
// transport is closed) and interrupts the caller's read. Over a transport without interruptible
// reads a caller blocked in a read can only be woken by closing the transport, so a cancel that
// finds the caller reading is hard there.
//
// Locking (Driver, in conn.cc): mu_ guards the machine, the reading and writing roles and the
// statistics map. It is never held in a transport Read or Write: the thread that takes the
// reading role reads into its buffer with mu_ released, and so does the writer with a copy of
// the machine's output; one thread reads and one writes at a time, as the transport allows.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vrel/vrel.h"
#include "vrel/vrelmanager/options.h"
#include "vrel/vrelsignal/signal.h"
#include "vrel/vrelstats/stats.h"

namespace vrelconn {

struct Options {
  vrelmanager::Options Manager;
  bool CollectStats = false;
};

class Conn : public vrel::Conn {
 public:
  // Owns the transport from here on.
  Conn(std::shared_ptr<vrel::Transport> tr, Options opts);
  // Closes the connection. Streams handed out stay safe to call; they fail.
  ~Conn() override;

  errs::Error Invoke(const context::Context& ctx, std::string_view rpc, const vrel::Encoding& enc,
                     const vrel::Message& in, vrel::Message& out) override;
  errs::Result<std::shared_ptr<vrel::Stream>> NewStream(const context::Context& ctx, std::string_view rpc,
                                                        const vrel::Encoding& enc) override;
  // Terminates with "manager closed: Close called"; the transport's close result.
  errs::Error Close() override;
  // Set once the connection has ended; holds the reason.
  const vrelsignal::Signal& Closed() const override;
  // Whether the connection has ended. While no call runs and nothing has been read for a
  // millisecond, it first takes what the peer sent without waiting for more, so that a peer's
  // close of an idle connection is seen.
  bool IsClosed() const;
  // Set when the current stream has finished; already set when there has been none.
  std::shared_ptr<const vrelsignal::Signal> Unblocked() const;
  bool IsUnblocked() const;
  vrel::Transport& Transport() const;
  // A copy of the counters per rpc name; empty without CollectStats.
  std::map<std::string, vrelstats::Snapshot> Stats();

  class Driver;

 private:
  std::shared_ptr<Driver> d_;
};

}  // namespace vrelconn
