// The Redis back end of kvstore::Store: keys and values are stored unchanged in one numbered
// database of a Redis server, which the store owns whole (Range walks every key in it).
//
// Client keeps a pool of hiredis connections; every command takes one for its duration, a
// CompareAndSwap holds one for its whole WATCH/MULTI/EXEC transaction. A command blocked on the
// server wakes when its context ends (the connection is then dropped). Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex/mutex.h"
#include "private/kvstore/kvstore.h"

typedef struct redisContext redisContext;

namespace redis {

extern const errs::Class kError;  // "redis"

// The result a Redis client gives for an EXEC aborted because a watched key changed.
const errs::Error& TxFailed();

class Client final : public kvstore::Store {
 public:
  // Accepts redis://host:port?db=N[&password=P]; other URL parts are ignored. Errors never
  // carry the URL, which may hold the password.
  static errs::Result<std::shared_ptr<Client>> OpenClientFrom(const context::Context& ctx, std::string_view url);
  // Connects and sends PING. An empty address means 127.0.0.1:6379; database numbers of 0 or
  // below stay on database 0.
  static errs::Result<std::shared_ptr<Client>> OpenClient(const context::Context& ctx, std::string_view address,
                                                          std::string password, int64_t db);
  ~Client() override;

  errs::Error Close() override;
  errs::Error CompareAndSwap(const context::Context& ctx, const kvstore::Key& key,
                             const std::optional<kvstore::Value>& old_value,
                             const std::optional<kvstore::Value>& new_value) override;
  errs::Error Delete(const context::Context& ctx, const kvstore::Key& key) override;
  errs::Result<kvstore::Value> Get(const context::Context& ctx, const kvstore::Key& key) override;
  errs::Error Put(const context::Context& ctx, const kvstore::Key& key, const kvstore::Value& value) override;
  // Walks the keys in SCAN order, dropping immediate repeats.
  errs::Error Range(const context::Context& ctx, const kvstore::RangeFunc& fn) override;

  errs::Error IncrBy(const context::Context& ctx, const kvstore::Key& key, int64_t amount);
  errs::Error Eval(const context::Context& ctx, std::string_view script, const std::vector<std::string>& keys);
  errs::Error FlushDB(const context::Context& ctx);

  // Expiry given to every written key; zero writes keys without expiry.
  std::chrono::milliseconds TTL{0};

  // Runs between the read of a watched CompareAndSwap and its MULTI/EXEC, so tests can change
  // the key from another client at that moment. Set before use; not for production.
  std::function<void()> before_exec_for_testing;

  class Conn;

 private:
  Client(std::string host, int port, std::string password, int64_t db);

  class Lease;
  // A pooled connection, or a new one.
  errs::Result<std::unique_ptr<Conn>> Acquire();
  void Release(std::unique_ptr<Conn> conn);

  const std::string host_;
  const int port_;
  const std::string password_;
  const int64_t db_;

  mutex::Mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace redis
