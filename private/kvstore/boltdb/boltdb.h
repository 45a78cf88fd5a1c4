// The embedded single-file store behind the "bolt" URL scheme: one bucket of an LMDB file.
//
// The file is opened with MDB_NOSUBDIR (one data file beside LMDB's lock file), mode 0600,
// and held exclusively by one process: a second opener waits up to one second for the lock
// and then fails. Write transactions are atomic; keys are walked in ascending byte order.
// Concurrent Put calls share one committed write transaction (group commit).
//
// Thread-safety: every method may be called from any thread. Close waits for operations in
// flight; afterwards operations fail with "boltdb: database not open".
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex/mutex.h"
#include "private/kvstore/kvstore.h"

typedef struct MDB_env MDB_env;

namespace boltdb {

extern const errs::Class kError;  // "boltdb"

class Client final : public kvstore::Store {
 public:
  // Opens (creating with mode 0600 when missing) the file at path and creates the bucket.
  static errs::Result<std::shared_ptr<Client>> New(const std::string& path, const std::string& bucket);
  ~Client() override;

  errs::Error Close() override;
  errs::Error CompareAndSwap(const context::Context& ctx, const kvstore::Key& key,
                             const std::optional<kvstore::Value>& old_value,
                             const std::optional<kvstore::Value>& new_value) override;
  errs::Error Delete(const context::Context& ctx, const kvstore::Key& key) override;
  // A stored empty value counts as none.
  errs::Result<kvstore::Value> Get(const context::Context& ctx, const kvstore::Key& key) override;
  // Joins concurrent calls into one write transaction.
  errs::Error Put(const context::Context& ctx, const kvstore::Key& key, const kvstore::Value& value) override;
  // As Put, in a transaction of its own.
  errs::Error PutAndCommit(const context::Context& ctx, const kvstore::Key& key, const kvstore::Value& value);
  errs::Error Range(const context::Context& ctx, const kvstore::RangeFunc& fn) override;

  const std::string& Path() const { return path_; }
  const std::string& Bucket() const { return bucket_; }

 private:
  struct Txn;
  struct PendingPut;
  Client(std::string path, std::string bucket) : path_(std::move(path)), bucket_(std::move(bucket)) {}

  // Runs fn in a write transaction, committed when fn succeeds; the outcome in class "boltdb".
  template <class Fn>
  errs::Error Update(Fn&& fn);
  // Runs fn in a read transaction; the outcome in class "boltdb".
  template <class Fn>
  errs::Error View(Fn&& fn);
  errs::Error Batch(const kvstore::Key& key, const kvstore::Value& value);
  errs::Error CommitPuts(const std::vector<PendingPut*>& puts);

  const std::string path_;
  const std::string bucket_;
  MDB_env* env_ GUARDED_BY(open_mu_) = nullptr;
  unsigned int dbi_ = 0;
  int lock_fd_ = -1;  // flock'ed data file: keeps other processes out
  std::atomic<int32_t> reference_count_{1};

  mutex::SharedMutex open_mu_;  // shared by operations, exclusive by Close
  bool open_ GUARDED_BY(open_mu_) = false;

  mutex::Mutex batch_mu_;
  std::condition_variable batch_cv_;
  std::vector<PendingPut*> batch_queue_ GUARDED_BY(batch_mu_);
  bool batch_leader_ GUARDED_BY(batch_mu_) = false;
};

}  // namespace boltdb
