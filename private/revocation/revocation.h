// The revocation database: for each CA, the newest revocation any peer of that CA presented,
// kept on a key/value store chosen by URL ("bolt://path" or "redis://host:port?db=N").
// Records: key = the 32-byte node ID of the chain's CA, value = the revocation extension's
// value exactly as carried.
//
// Thread-safe: handshakes call Get and Put from many threads at once. Put decides and writes
// with one compare-and-swap, so racing Puts for one CA never let an older revocation replace a
// newer one, also across processes sharing a Redis database.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/peertls/extensions/extensions.h"
#include "common/peertls/tlsopts/tlsopts.h"
#include "private/kvstore/kvstore.h"

namespace revocation {

extern const errs::Class kErrRevocationDB;  // "revocation database"

class DB final : public extensions::RevocationDB {
 public:
  // Without a store: the empty database used when revocations are off.
  DB() = default;
  explicit DB(std::shared_ptr<kvstore::Store> store) : store_(std::move(store)) {}

  errs::Result<std::optional<extensions::Revocation>> Get(const context::Context& ctx,
                                                          const peertls::Chain& chain) override;
  // The records in the store's order; a record that does not decode stops the walk.
  errs::Result<std::vector<extensions::Revocation>> List(const context::Context& ctx) override;
  // Stores the carried revocation when it is signed by the chain's CA and strictly newer than
  // the stored one. Presenting the stored revocation again succeeds without writing.
  errs::Error Put(const context::Context& ctx, const peertls::Chain& chain, const pkcrypto::Extension& ext) override;
  errs::Error Close();

  const std::shared_ptr<kvstore::Store>& TestGetStore() const { return store_; }

 private:
  std::shared_ptr<kvstore::Store> store_;
};

// Opens the database named by RevocationDBURL when revocations are on; otherwise a database
// without a store (even a malformed URL is not looked at then).
errs::Result<std::shared_ptr<DB>> OpenDBFromCfg(const context::Context& ctx, const tlsopts::Config& config);
// Errors never show the URL's password.
errs::Result<std::shared_ptr<DB>> OpenDB(const context::Context& ctx, std::string_view url);

}  // namespace revocation
