/*
 * Runs key-value operations as LMDB transactions on one named database inside one file. New takes
 * an exclusive flock on the file before LMDB opens it, and the last Close undoes both in reverse
 * order. Reads go through View and writes through Update; both hold open_mu_ shared for the whole
 * transaction, so Close, which takes it exclusively, cannot pull the environment away from under
 * them. Put adds a step: callers queue in Batch, and one of them commits for the others through
 * the same Update.
 */
#include "private/kvstore/boltdb/boltdb.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/metrics/metrics.h"

namespace boltdb {

const errs::Class kError("boltdb");

namespace {

// Room for the revocations of many millions of CAs; the file grows only as pages are used.
constexpr size_t kMapSize = size_t{1} << 30;
constexpr auto kLockTimeout = std::chrono::seconds(1);
constexpr auto kLockPoll = std::chrono::milliseconds(10);

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("private/kvstore/boltdb");
  return scope;
}

errs::Error MdbError(int rc) { return errs::New(mdb_strerror(rc)); }

errs::Error NotOpen() { return kError.New("database not open"); }

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view Str(const MDB_val& v) { return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size); }

}  // namespace

// One caller's write. It lives on that caller's stack and borrows its key and value, which works
// because the caller does not return before the write is done.
struct Client::PendingPut {
  PendingPut(const kvstore::Key* k, const kvstore::Value* v) : key(k), value(v) {}
  const kvstore::Key* key;
  const kvstore::Value* value;
  bool done = false;
  errs::Error err;
};

errs::Result<std::shared_ptr<Client>> Client::New(const std::string& path, const std::string& bucket) {
  std::shared_ptr<Client> c(new Client(path, bucket));
  mutex::WriterLock lock(c->open_mu_);  // nobody else sees c yet; taken for the analysis

  // One process at a time: an exclusive lock on the data file itself, waited for up to 1s.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errs::Unexpected(kError.Newf("open {}: {}", path, std::strerror(errno)));
  auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    // EWOULDBLOCK (held elsewhere) and EINTR are retried until the deadline; other errors end the
    // wait at once.
    if ((e != EWOULDBLOCK && e != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return errs::Unexpected(kError.New(e == EWOULDBLOCK ? "timeout" : std::strerror(e)));
    }
    std::this_thread::sleep_for(kLockPoll);
  }
  // From here the destructor of c releases the lock on each failing return below.
  c->lock_fd_ = fd;

  int rc = mdb_env_create(&c->env_);
  if (rc == 0) rc = mdb_env_set_maxdbs(c->env_, 16);
  if (rc == 0) rc = mdb_env_set_mapsize(c->env_, kMapSize);
  if (rc == 0) rc = mdb_env_open(c->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) {
    if (c->env_ != nullptr) mdb_env_close(c->env_);
    c->env_ = nullptr;
    return errs::Unexpected(kError.Wrap(MdbError(rc)));
  }

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(c->env_, nullptr, 0, &txn);
  if (rc == 0) {
    // Creating needs a write transaction; once it commits, dbi_ is valid for later transactions on
    // this environment, so it is opened just once.
    rc = mdb_dbi_open(txn, bucket.c_str(), MDB_CREATE, &c->dbi_);
    rc = rc == 0 ? mdb_txn_commit(txn) : (mdb_txn_abort(txn), rc);
  }
  if (rc != 0) {
    mdb_env_close(c->env_);  // LMDB's close cannot fail
    c->env_ = nullptr;
    return errs::Unexpected(kError.Wrap(MdbError(rc)));
  }
  c->open_ = true;
  return c;
}

// Covers clients dropped without a last Close, and failed opens. The environment goes first, so no
// other process gets the lock while this one still has the file mapped.
Client::~Client() {
  if (env_ != nullptr) mdb_env_close(env_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

errs::Error Client::Close() {
  // The count starts at 1: the first Close sees 1 and goes on, a second sees 0 and returns without
  // error.
  if (reference_count_.fetch_sub(1) != 1) return errs::Error();
  mutex::WriterLock lock(open_mu_);
  if (!open_) return errs::Error();
  open_ = false;
  mdb_env_close(env_);
  env_ = nullptr;
  if (lock_fd_ >= 0 && ::close(lock_fd_) != 0) {
    lock_fd_ = -1;
    return kError.New(std::strerror(errno));
  }
  lock_fd_ = -1;
  return errs::Error();
}

template <class Fn>
errs::Error Client::Update(Fn&& fn) {
  mutex::ReaderLock lock(open_mu_);
  if (!open_) return NotOpen();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return kError.Wrap(MdbError(rc));
  errs::Error err = fn(txn);
  if (err) {
    mdb_txn_abort(txn);
    return kError.Wrap(err);
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) return kError.Wrap(MdbError(rc));
  return errs::Error();
}

template <class Fn>
errs::Error Client::View(Fn&& fn) {
  mutex::ReaderLock lock(open_mu_);
  if (!open_) return NotOpen();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return kError.Wrap(MdbError(rc));
  errs::Error err = fn(txn);
  // There is nothing to commit; abort gives back the snapshot and its reader slot. Pointers that
  // LMDB handed to fn must not be used after this.
  mdb_txn_abort(txn);
  return kError.Wrap(err);
}

errs::Error Client::CommitPuts(const std::vector<PendingPut*>& puts) {
  return Update([&](MDB_txn* txn) -> errs::Error {
    for (PendingPut* p : puts) {
      MDB_val k = Val(*p->key);
      MDB_val v = Val(*p->value);
      if (int rc = mdb_put(txn, dbi_, &k, &v, 0); rc != 0) return MdbError(rc);
    }
    return errs::Error();
  });
}

// Group commit: the first caller becomes the leader and commits every put queued meanwhile,
// batch after batch, until the queue is empty. There is no added delay: a batch forms from the
// calls that arrive while the previous one commits.
errs::Error Client::Batch(const kvstore::Key& key, const kvstore::Value& value) {
  PendingPut mine(&key, &value);
  mutex::Lock lock(batch_mu_);
  batch_queue_.push_back(&mine);
  if (batch_leader_) {
    lock.Wait(batch_cv_, [&] { return mine.done; });
    return mine.err;
  }
  batch_leader_ = true;
  // Say A leads with batch {A}; B and C arrive during its commit, queue up and wait. The next turn
  // commits {B, C} together, and only then does A return, though its own write was done earlier.
  while (!batch_queue_.empty()) {
    std::vector<PendingPut*> batch;
    batch.swap(batch_queue_);
    // Released during the commit so that others can queue. Each err needs no lock meanwhile,
    // because its owner reads it only after done is set below.
    lock.Unlock();
    errs::Error err = CommitPuts(batch);
    if (err && batch.size() > 1) {
      // One bad put must not fail the others: retry each on its own.
      for (PendingPut* p : batch) p->err = CommitPuts({p});
    } else {
      for (PendingPut* p : batch) p->err = err;
    }
    lock.Relock();
    // Once the lock is let go, a waiter may return and destroy its PendingPut, so this batch's
    // pointers must not be used again.
    for (PendingPut* p : batch) p->done = true;
    batch_cv_.notify_all();
  }
  batch_leader_ = false;
  return mine.err;
}

errs::Error Client::Put(const context::Context&, const kvstore::Key& key, const kvstore::Value& value) {
  static metrics::Func& fn = Mon().GetFunc("Put");
  static metrics::IntVal& elapsed = Mon().GetIntVal("boltdb_batch_time_elapsed");
  auto task = fn.Start();
  if (key.empty()) {
    errs::Error err = kvstore::EmptyKey();
    task.Done(err);
    return err;
  }
  auto start = std::chrono::steady_clock::now();
  errs::Error err = Batch(key, value);
  elapsed.Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  task.Done(err);
  return err;
}

errs::Error Client::PutAndCommit(const context::Context&, const kvstore::Key& key, const kvstore::Value& value) {
  static metrics::Func& fn = Mon().GetFunc("PutAndCommit");
  auto task = fn.Start();
  errs::Error err;
  if (key.empty()) {
    err = kvstore::EmptyKey();
  } else {
    PendingPut p(&key, &value);
    err = CommitPuts({&p});
  }
  task.Done(err);
  return err;
}

errs::Result<kvstore::Value> Client::Get(const context::Context&, const kvstore::Key& key) {
  static metrics::Func& fn = Mon().GetFunc("Get");
  auto task = fn.Start();
  if (key.empty()) {
    errs::Error err = kvstore::EmptyKey();
    task.Done(err);
    return errs::Unexpected(err);
  }
  kvstore::Value out;
  errs::Error err = View([&](MDB_txn* txn) -> errs::Error {
    MDB_val k = Val(key);
    MDB_val v;
    int rc = mdb_get(txn, dbi_, &k, &v);
    if (rc == MDB_NOTFOUND || (rc == 0 && v.mv_size == 0)) return kvstore::KeyNotFound(key);
    if (rc != 0) return MdbError(rc);
    // Copied now, since v points into the map and is good only until the transaction ends.
    out.assign(Str(v));
    return errs::Error();
  });
  task.Done(err);
  if (err) return errs::Unexpected(err);
  return out;
}

errs::Error Client::Delete(const context::Context&, const kvstore::Key& key) {
  static metrics::Func& fn = Mon().GetFunc("Delete");
  auto task = fn.Start();
  errs::Error err;
  if (key.empty()) {
    err = kvstore::EmptyKey();
  } else {
    err = Update([&](MDB_txn* txn) -> errs::Error {
      MDB_val k = Val(key);
      int rc = mdb_del(txn, dbi_, &k, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) return MdbError(rc);
      return errs::Error();
    });
  }
  task.Done(err);
  return err;
}

errs::Error Client::Range(const context::Context& ctx, const kvstore::RangeFunc& callback) {
  static metrics::Func& fn = Mon().GetFunc("Range");
  auto task = fn.Start();
  errs::Error err = View([&](MDB_txn* txn) -> errs::Error {
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn, dbi_, &cur); rc != 0) return MdbError(rc);
    MDB_val k, v;
    errs::Error result;
    int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    while (rc == 0) {
      // The views passed on are good only while this transaction lasts. The callback runs with
      // open_mu_ held shared, so a last Close from inside it would wait for itself.
      result = callback(ctx, Str(k), Str(v));
      if (result) break;
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
    // MDB_NOTFOUND is the normal end, reached at once in an empty bucket. After a callback error
    // rc is still 0 and that error is kept.
    if (!result && rc != MDB_NOTFOUND) result = MdbError(rc);
    mdb_cursor_close(cur);
    return result;
  });
  task.Done(err);
  return err;
}

errs::Error Client::CompareAndSwap(const context::Context&, const kvstore::Key& key,
                                   const std::optional<kvstore::Value>& old_value,
                                   const std::optional<kvstore::Value>& new_value) {
  static metrics::Func& fn = Mon().GetFunc("CompareAndSwap");
  auto task = fn.Start();
  if (key.empty()) {
    errs::Error err = kvstore::EmptyKey();
    task.Done(err);
    return err;
  }
  // Reading and writing in one write transaction makes the swap atomic, as LMDB runs one writer at
  // a time.
  errs::Error err = Update([&](MDB_txn* txn) -> errs::Error {
    MDB_val k = Val(key);
    MDB_val v;
    int rc = mdb_get(txn, dbi_, &k, &v);
    if (rc != 0 && rc != MDB_NOTFOUND) return MdbError(rc);
    // An empty stored value counts as absent, so a call with no old value and new "b" writes over
    // it.
    bool stored = rc == 0 && v.mv_size > 0;
    if (!stored) {
      if (old_value) return kvstore::KeyNotFound(key);
      if (!new_value) return errs::Error();
    } else {
      // Compared before any write, since a write may invalidate what v points to. With "a" stored,
      // old "a" and new "b" replace it, old "a" and no new value delete it, and old "x" or none
      // gives ValueChanged.
      if (!old_value || Str(v) != *old_value) return kvstore::ValueChanged(key);
      if (!new_value) {
        rc = mdb_del(txn, dbi_, &k, nullptr);
        return rc == 0 ? errs::Error() : MdbError(rc);
      }
    }
    MDB_val nv = Val(*new_value);
    rc = mdb_put(txn, dbi_, &k, &nv, 0);
    return rc == 0 ? errs::Error() : MdbError(rc);
  });
  task.Done(err);
  return err;
}

}  // namespace boltdb
