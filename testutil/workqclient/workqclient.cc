/*
 * Connects to a job queue server and wraps its RPC methods in typed calls. ClientOptions turns an
 * identity into TLS options, DialTLS uses them to bring up TCP, the connection header and TLS in
 * that order, and Client::Dial puts a vrel connection on top. Push, Pop, Len and Stat each fill a
 * request and go through Call, which builds the method path; the first error on the way is
 * returned to the caller.
 */
#include "testutil/workqclient/workqclient.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

#include "platform/net/listen.h"
#include "platform/tls/tls.h"
#include "private/revocation/revocation.h"
#include "satellite/internalpb/workqueue_vrel.h"
#include "vrel/vrelmigrate/vrelmigrate.h"

namespace workqclient {

errs::Result<std::shared_ptr<tlsopts::Options>> ClientOptions(const identity::FullIdentity& ident) {
  tlsopts::Config cfg;
  cfg.UsePeerCAWhitelist = false;
  cfg.Extensions.Revocation = false;
  // Opened from the same cfg after revocation is turned off, since NewOptions takes a database
  // argument either way.
  auto db = revocation::OpenDBFromCfg(context::Background(), cfg);
  if (!db) return errs::Unexpected(db.error());
  return tlsopts::NewOptions(ident, cfg, *db);
}

errs::Result<std::shared_ptr<tls::Conn>> DialTLS(const context::Context& ctx, const std::string& addr,
                                                 const identity::FullIdentity& ident,
                                                 std::optional<quarn::NodeID> server_id) {
  auto opts = ClientOptions(ident);
  if (!opts) return errs::Unexpected(opts.error());
  auto tls_config = (*opts)->ClientTLSConfig(server_id);
  if (!tls_config) return errs::Unexpected(tls_config.error());
  auto tcp = net::DialTCP(addr);
  if (!tcp) return errs::Unexpected(tcp.error());
  // The header layer sits below TLS, so the header is not part of the encrypted stream. It takes
  // over the TCP connection, which tls::Conn then owns through it.
  auto header = std::make_unique<vrelmigrate::HeaderConn>(std::move(*tcp), std::string(vrelmigrate::VRELHeader));
  std::shared_ptr<tls::Conn> conn = tls::Conn::Client(std::move(header), *tls_config);
  // An Error tests true when it holds a failure. The handshake is completed here, so a refused
  // peer shows up as a dial error and not in the first call.
  if (auto err = conn->Handshake(ctx)) {
    (void)conn->Close();  // best effort: the handshake error is the one to report
    return errs::Unexpected(err);
  }
  return conn;
}

errs::Result<std::unique_ptr<Client>> Client::Dial(const context::Context& ctx, const std::string& addr,
                                                   const identity::FullIdentity& ident,
                                                   std::optional<quarn::NodeID> server_id) {
  auto conn = DialTLS(ctx, addr, ident, server_id);
  if (!conn) return errs::Unexpected(conn.error());
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  return std::unique_ptr<Client>(new Client(std::make_unique<vrelconn::Conn>(*conn, vrelconn::Options{})));
}

// A destructor has no one to report to; a caller that cares calls Close first.
Client::~Client() { (void)Close(); }

// The destructor calls this as well, so after an explicit Close the connection's Close runs a
// second time.
errs::Error Client::Close() { return conn_->Close(); }

// `method` is the bare name: "Pop" becomes "/workqueue.WorkQueue/Pop". `out` has to be the
// response type of that method, as nothing here checks the pairing.
errs::Error Client::Call(const context::Context& ctx, std::string_view method, const vrel::Message& in,
                         vrel::Message& out) {
  return conn_->Invoke(ctx, fmt::format("/workqueue.WorkQueue/{}", method),
                       internalpb::vrelEncoding_File_workqueue_proto::Get(), in, out);
}

errs::Result<bool> Client::Push(const context::Context& ctx, const internalpb::RepairJob& job) {
  internalpb::WorkQueuePushRequest req;
  // The request owns its job through a pointer, so the caller's job is copied and stays usable for
  // another push.
  req.Job = std::make_unique<internalpb::RepairJob>(job);
  internalpb::WorkQueuePushResponse resp;
  if (auto err = Call(ctx, "Push", req, resp)) return errs::Unexpected(err);
  return resp.NewlyInserted;
}

// The limit goes to the server as given; zero or negative values are not filtered here.
errs::Result<internalpb::WorkQueuePopResponse> Client::Pop(const context::Context& ctx, int32_t limit) {
  internalpb::WorkQueuePopRequest req;
  req.Limit = limit;
  internalpb::WorkQueuePopResponse resp;
  if (auto err = Call(ctx, "Pop", req, resp)) return errs::Unexpected(err);
  return resp;
}

errs::Result<internalpb::WorkQueueLengthResponse> Client::Len(const context::Context& ctx, int32_t placement) {
  internalpb::WorkQueueLengthRequest req;
  req.Placement = placement;
  internalpb::WorkQueueLengthResponse resp;
  if (auto err = Call(ctx, "Len", req, resp)) return errs::Unexpected(err);
  return resp;
}

errs::Result<internalpb::WorkQueueStatResponse> Client::Stat(const context::Context& ctx, int32_t placement) {
  internalpb::WorkQueueStatRequest req;
  req.Placement = placement;
  internalpb::WorkQueueStatResponse resp;
  if (auto err = Call(ctx, "Stat", req, resp)) return errs::Unexpected(err);
  return resp;
}

internalpb::RepairJob NewJob(int32_t placement, double health) {
  internalpb::RepairJob job;
  // Unique, not secret: a generator per thread seeded once from the system's randomness (the
  // benchmarks make jobs as fast as they push them, and the DRBG cost as much as a call).
  thread_local std::mt19937_64 rng = [] {
    uint64_t seed[2] = {0, 0};
    RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed);
    // seed_seq keeps only the low 32 bits of each value, so both 64-bit words are passed in two
    // halves; otherwise the upper 64 of the 128 random bits would be lost.
    std::seed_seq seq{seed[0], seed[0] >> 32, seed[1], seed[1] >> 32};
    return std::mt19937_64(seq);
  }();
  uint64_t id[2] = {rng(), rng()};
  // Sized before the copy, as memcpy does not grow the field: two 64-bit numbers fill exactly 16
  // bytes.
  job.StreamId.resize(16);
  std::memcpy(job.StreamId.data(), id, sizeof id);
  // Position is the same in every job, so the stream ID alone tells apart two jobs of one
  // placement.
  job.Position = 1;
  job.Health = health;
  job.Placement = placement;
  return job;
}

}  // namespace workqclient
