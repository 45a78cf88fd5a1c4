#include "private/revocation/revocation.h"

#include "common/identity/identity.h"
#include "platform/metrics/metrics.h"
#include "private/kvstore/boltdb/boltdb.h"
#include "private/kvstore/redis/redis.h"
#include "shared/dbutil/dbutil.h"

namespace revocation {

const errs::Class kErrRevocationDB("revocation database");

namespace {

// Compare-and-swap rounds lost to concurrent writers before Put gives up.
constexpr int kMaxPutAttempts = 16;

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("private/revocation");
  return scope;
}

kvstore::Key KeyOf(const quarn::NodeID& id) { return kvstore::Key(reinterpret_cast<const char*>(id.data()), id.kSize); }

}  // namespace

errs::Result<std::shared_ptr<DB>> OpenDBFromCfg(const context::Context& ctx, const tlsopts::Config& config) {
  if (!config.Extensions.Revocation) return std::make_shared<DB>();
  return OpenDB(ctx, config.RevocationDBURL);
}

errs::Result<std::shared_ptr<DB>> OpenDB(const context::Context& ctx, std::string_view url) {
  auto conn = dbutil::SplitConnStr(url);
  if (!conn) return errs::Unexpected(kErrRevocationDB.Wrap(conn.error()));
  if (conn->driver == "bolt") {
    auto store = boltdb::Client::New(conn->source, "revocations");
    if (!store) return errs::Unexpected(kErrRevocationDB.Wrap(store.error()));
    return std::make_shared<DB>(std::move(*store));
  }
  if (conn->driver == "redis") {
    auto store = redis::Client::OpenClientFrom(ctx, url);
    if (!store) return errs::Unexpected(kErrRevocationDB.Wrap(store.error()));
    return std::make_shared<DB>(std::move(*store));
  }
  return errs::Unexpected(kErrRevocationDB.Newf("database scheme not supported: {}", conn->driver));
}

errs::Result<std::optional<extensions::Revocation>> DB::Get(const context::Context& ctx, const peertls::Chain& chain) {
  static metrics::Func& fn = Mon().GetFunc("Get");
  auto task = fn.Start();
  auto result = [&]() -> errs::Result<std::optional<extensions::Revocation>> {
    if (!store_) return std::nullopt;
    if (chain.size() < 2) return errs::Unexpected(peertls::ErrNoCA());
    auto id = identity::NodeIDFromCert(chain[1]);
    if (!id) return errs::Unexpected(extensions::kErrRevocation.Wrap(id.error()));
    auto value = store_->Get(ctx, KeyOf(*id));
    if (!value) {
      if (kvstore::kErrKeyNotFound.Has(value.error())) return std::nullopt;
      return errs::Unexpected(kErrRevocationDB.Wrap(value.error()));
    }
    extensions::Revocation rev;
    if (errs::Error err = rev.Unmarshal(pkcrypto::AsBytes(*value))) return errs::Unexpected(kErrRevocationDB.Wrap(err));
    return rev;
  }();
  task.Done(result ? errs::Error() : result.error());
  return result;
}

errs::Error DB::Put(const context::Context& ctx, const peertls::Chain& chain, const pkcrypto::Extension& ext) {
  static metrics::Func& fn = Mon().GetFunc("Put");
  auto task = fn.Start();
  errs::Error err = [&]() -> errs::Error {
    if (!store_) return kErrRevocationDB.New("not supported");
    if (chain.size() < 2) return peertls::ErrNoCA();
    extensions::Revocation rev;
    if (errs::Error e = rev.Unmarshal(ext.value)) return e;
    if (errs::Error e = rev.Verify(chain[1])) return e;
    auto id = identity::NodeIDFromCert(chain[1]);
    if (!id) return kErrRevocationDB.Wrap(id.error());
    const kvstore::Key key = KeyOf(*id);
    const kvstore::Value value(ext.value.begin(), ext.value.end());

    for (int attempt = 0; attempt < kMaxPutAttempts; attempt++) {
      std::optional<kvstore::Value> stored;
      auto current = store_->Get(ctx, key);
      if (current) {
        stored = std::move(*current);
      } else if (!kvstore::kErrKeyNotFound.Has(current.error())) {
        return kErrRevocationDB.Wrap(current.error());
      }
      if (stored) {
        // The same revocation again: a node whose chain carries it connects more than once.
        if (*stored == value) return errs::Error();
        extensions::Revocation old;
        if (errs::Error e = old.Unmarshal(pkcrypto::AsBytes(*stored))) return kErrRevocationDB.Wrap(e);
        if (old.Timestamp >= rev.Timestamp) return extensions::ErrRevocationTimestamp();
      }
      errs::Error swapped = store_->CompareAndSwap(ctx, key, stored, value);
      if (!swapped) return errs::Error();
      if (!kvstore::kErrValueChanged.Has(swapped) && !kvstore::kErrKeyNotFound.Has(swapped)) {
        return kErrRevocationDB.Wrap(swapped);
      }
      // Another writer got in between: decide again on what it stored.
    }
    return kErrRevocationDB.New("too many concurrent updates");
  }();
  task.Done(err);
  return err;
}

errs::Result<std::vector<extensions::Revocation>> DB::List(const context::Context& ctx) {
  static metrics::Func& fn = Mon().GetFunc("List");
  auto task = fn.Start();
  std::vector<extensions::Revocation> out;
  if (!store_) {
    task.Done();
    return out;
  }
  errs::Error err = store_->Range(ctx, [&](const context::Context&, std::string_view, std::string_view value) {
    extensions::Revocation rev;
    if (errs::Error e = rev.Unmarshal(pkcrypto::AsBytes(value))) return kErrRevocationDB.Wrap(e);
    out.push_back(std::move(rev));
    return errs::Error();
  });
  err = kErrRevocationDB.Wrap(err);
  task.Done(err);
  if (err) return errs::Unexpected(err);
  return out;
}

errs::Error DB::Close() { return store_ ? store_->Close() : errs::Error(); }

}  // namespace revocation
