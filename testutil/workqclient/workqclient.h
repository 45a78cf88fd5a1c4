// A job queue client for tests and benchmarks: dials a server over TCP with the TLS connection
// header, completes mutual TLS with the given identity and calls the job queue methods over one
// vrel client connection. Calls from several threads run one after another.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/identity/identity.h"
#include "common/peertls/tlsopts/tlsopts.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/tls/tls.h"
#include "satellite/internalpb/workqueue.pb.h"
#include "vrel/vrelconn/conn.h"

namespace workqclient {

class Client {
 public:
  // Dials `addr`; with `server_id` set, a server of another node ID is refused.
  static errs::Result<std::unique_ptr<Client>> Dial(const context::Context& ctx, const std::string& addr,
                                                    const identity::FullIdentity& ident,
                                                    std::optional<quarn::NodeID> server_id = std::nullopt);
  ~Client();

  // One unary call of "/workqueue.WorkQueue/<method>".
  errs::Error Call(const context::Context& ctx, std::string_view method, const vrel::Message& in, vrel::Message& out);

  errs::Result<bool> Push(const context::Context& ctx, const internalpb::RepairJob& job);
  errs::Result<internalpb::WorkQueuePopResponse> Pop(const context::Context& ctx, int32_t limit);
  errs::Result<internalpb::WorkQueueLengthResponse> Len(const context::Context& ctx, int32_t placement);
  errs::Result<internalpb::WorkQueueStatResponse> Stat(const context::Context& ctx, int32_t placement);

  errs::Error Close();

 private:
  explicit Client(std::unique_ptr<vrelconn::Conn> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<vrelconn::Conn> conn_;
};

// The connection Client::Dial speaks vrel over: TCP, the TLS connection header and a completed
// mutual TLS handshake; for tests that write raw frames.
errs::Result<std::shared_ptr<tls::Conn>> DialTLS(const context::Context& ctx, const std::string& addr,
                                                 const identity::FullIdentity& ident,
                                                 std::optional<quarn::NodeID> server_id = std::nullopt);

// A repair job with a fresh stream ID.
internalpb::RepairJob NewJob(int32_t placement, double health);

// TLS options for a client identity: no allow-list, no revocation store.
errs::Result<std::shared_ptr<tlsopts::Options>> ClientOptions(const identity::FullIdentity& ident);

}  // namespace workqclient
