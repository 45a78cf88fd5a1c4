/*
 * Lends driver connections from a small idle pool and runs statements, queries and transactions on
 * them. DB::Conn wraps an idle or newly made connection in a Lease, and ExecOn and QueryOn pick
 * the best interface the driver offers, found by dynamic_cast. Driver errors pass through
 * Lease::Note, so that when the lease is destroyed, Pool::GiveBack knows whether to keep the
 * connection or close it. A Rows or Tx made by DB holds its lease until it is closed or finished;
 * rows made by a Tx borrow the transaction's lease instead.
 */
#include "platform/sql/sql.h"

#include <utility>

namespace sql {
namespace internal {

// Held by shared_ptr from the DB and from each Lease, so a lease that outlives its DB still has a
// pool to go back to. The connector is set before the pool is shared and is used without the
// mutex.
struct Pool {
  // Caps idle connections, not open ones: if five leases come back with the pool empty and no one
  // borrowing, two connections are kept and three are closed.
  static constexpr size_t kMaxIdle = 2;
  std::unique_ptr<sqldriver::Connector> connector;
  mutex::Mutex mu;
  std::vector<std::unique_ptr<sqldriver::Conn>> idle GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;

  // Keeps the connection only if no bad error was noted, the driver's Validator (if it has one)
  // agrees, the pool is open and there is room. In the other cases the connection is closed, after
  // the lock's scope has ended, so a slow close does not block other borrowers.
  void GiveBack(std::unique_ptr<sqldriver::Conn> conn, bool bad) {
    if (!bad) {
      if (auto* v = dynamic_cast<sqldriver::Validator*>(conn.get()); v != nullptr && !v->IsValid()) bad = true;
    }
    if (!bad) {
      mutex::Lock lock(mu);
      // Checking closed under the same lock that DB::Close takes to empty the list means no
      // connection can slip in after that sweep.
      if (!closed && idle.size() < kMaxIdle) {
        idle.push_back(std::move(conn));
        return;
      }
    }
    (void)conn->Close();  // nobody is left to hear about it
  }
};

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<sqldriver::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::~Lease() {
  if (conn_) pool_->GiveBack(std::move(conn_), bad_);
}

// The mark is sticky, and errors other than ErrBadConn leave it alone: a statement the server
// rejects does not cost the connection.
void Lease::Note(const errs::Error& err) {
  if (err && errs::Is(err, sqldriver::ErrBadConn())) bad_ = true;
}

}  // namespace internal

namespace {

// Retries come on top of the first attempt: the loops run i = 0, 1, 2, so three attempts at most.
constexpr int kMaxBadConnRetries = 2;

// Connects by opening the driver with the name each time (drivers without connectors).
class DSNConnector : public sqldriver::Connector {
 public:
  DSNConnector(std::shared_ptr<sqldriver::Driver> driver, std::string dsn)
      : driver_(std::move(driver)), dsn_(std::move(dsn)) {}
  // Driver::Open takes no context, so the caller's deadline has no effect on this call.
  errs::Result<std::unique_ptr<sqldriver::Conn>> Connect(const context::Context&) override {
    return driver_->Open(dsn_);
  }
  std::shared_ptr<sqldriver::Driver> GetDriver() override { return driver_; }

 private:
  std::shared_ptr<sqldriver::Driver> driver_;
  std::string dsn_;
};

// Runs before anything is sent. A rejected argument stops the call with its ordinal in the
// message, and the lease is not marked, so the connection stays usable.
errs::Result<std::vector<sqldriver::NamedValue>> CheckArgs(sqldriver::Conn& conn, const std::vector<Value>& args) {
  std::vector<sqldriver::NamedValue> named = sqldriver::ToNamedValues(args);
  if (auto* checker = dynamic_cast<sqldriver::NamedValueChecker*>(&conn)) {
    for (auto& nv : named) {
      if (errs::Error err = checker->CheckNamedValue(nv)) {
        return errs::Unexpected(errs::Wrapf(err, "sql: converting argument ${} type", nv.ordinal));
      }
    }
  }
  return named;
}

// Prefers direct execution; otherwise it prepares a statement for this one call and closes it
// before returning. Errors from Prepare and from execution are both noted on the lease, which
// keeps a broken connection from being pooled and handed to the next attempt.
errs::Result<std::unique_ptr<sqldriver::Result>> ExecOn(const context::Context& ctx, internal::Lease& lease,
                                                        std::string_view query, const std::vector<Value>& args) {
  sqldriver::Conn& conn = lease.conn();
  auto named = CheckArgs(conn, args);
  if (!named) return errs::Unexpected(named.error());
  errs::Result<std::unique_ptr<sqldriver::Result>> out;
  if (auto* execer = dynamic_cast<sqldriver::ExecerContext*>(&conn)) {
    out = execer->ExecContext(ctx, query, *named);
  } else {
    auto stmt = conn.Prepare(query);
    if (!stmt) {
      lease.Note(stmt.error());
      return errs::Unexpected(stmt.error());
    }
    if (auto* s = dynamic_cast<sqldriver::StmtExecContext*>(stmt->get())) {
      out = s->ExecContext(ctx, *named);
    } else {
      out = (*stmt)->Exec(args);
    }
    (void)(*stmt)->Close();
  }
  if (!out) lease.Note(out.error());
  return out;
}

// stmt stays null when the driver ran the query directly. When set, it must stay open as long as
// the rows are read, so both move into Rows together.
struct Queried {
  std::unique_ptr<sqldriver::Stmt> stmt;
  std::unique_ptr<sqldriver::Rows> rows;
};

errs::Result<Queried> QueryOn(const context::Context& ctx, internal::Lease& lease, std::string_view query,
                              const std::vector<Value>& args) {
  sqldriver::Conn& conn = lease.conn();
  auto named = CheckArgs(conn, args);
  if (!named) return errs::Unexpected(named.error());
  Queried q;
  if (auto* queryer = dynamic_cast<sqldriver::QueryerContext*>(&conn)) {
    auto rows = queryer->QueryContext(ctx, query, *named);
    if (!rows) {
      lease.Note(rows.error());
      return errs::Unexpected(rows.error());
    }
    q.rows = std::move(*rows);
    return q;
  }
  auto stmt = conn.Prepare(query);
  if (!stmt) {
    lease.Note(stmt.error());
    return errs::Unexpected(stmt.error());
  }
  q.stmt = std::move(*stmt);
  errs::Result<std::unique_ptr<sqldriver::Rows>> rows =
      dynamic_cast<sqldriver::StmtQueryContext*>(q.stmt.get())
          ? dynamic_cast<sqldriver::StmtQueryContext*>(q.stmt.get())->QueryContext(ctx, *named)
          : q.stmt->Query(args);
  // No Rows will take over the statement after a failure, so it is closed here.
  if (!rows) {
    lease.Note(rows.error());
    (void)q.stmt->Close();
    return errs::Unexpected(rows.error());
  }
  q.rows = std::move(*rows);
  return q;
}

}  // namespace

// For DB queries, lease owns what conn points at; for transactions lease is null and conn points
// into the Tx's lease. Commit and Rollback free that lease, hence the rule that such rows are
// closed first.
Rows::Rows(std::unique_ptr<internal::Lease> lease, internal::Lease* conn, std::unique_ptr<sqldriver::Stmt> stmt,
           std::unique_ptr<sqldriver::Rows> rows)
    : lease_(std::move(lease)), conn_(conn), stmt_(std::move(stmt)), rows_(std::move(rows)) {
  columns_ = rows_->Columns();
}

Rows::~Rows() { (void)Close(); }

bool Rows::Next() {
  if (closed_) return false;
  // Gives the driver one fresh slot per column, so no value of the previous row shows through.
  // Callers must copy what they need from Row() before calling Next again.
  row_.assign(columns_.size(), Value());
  errs::Error err = rows_->Next(row_);
  if (!err) return true;
  if (!errs::Is(err, errs::Eof())) {
    err_ = err;
    // Must come before Close, which may give the lease back.
    conn_->Note(err);
  }
  (void)Close();
  return false;
}

// The order matters: rows before the statement they came from, then Note while conn_ is still
// valid, and the lease last, since releasing it may hand the connection to another task. A second
// call returns no error.
errs::Error Rows::Close() {
  if (closed_) return errs::Error();
  closed_ = true;
  errs::Error err = rows_->Close();
  rows_.reset();
  if (stmt_) err = errs::Combine({err, stmt_->Close()});
  stmt_.reset();
  conn_->Note(err);
  lease_.reset();
  return err;
}

Tx::Tx(std::unique_ptr<internal::Lease> lease, std::unique_ptr<sqldriver::Tx> tx)
    : lease_(std::move(lease)), tx_(std::move(tx)) {}

Tx::~Tx() {
  if (tx_) (void)Rollback();
}

errs::Result<std::unique_ptr<sqldriver::Result>> Tx::ExecContext(const context::Context& ctx, std::string_view query,
                                                                 const std::vector<Value>& args) {
  // A null tx_ marks a finished transaction; Commit and Rollback both clear it.
  if (!tx_) return errs::Unexpected(errs::New("sql: transaction has already been committed or rolled back"));
  return ExecOn(ctx, *lease_, query, args);
}

errs::Result<std::unique_ptr<Rows>> Tx::QueryContext(const context::Context& ctx, std::string_view query,
                                                     const std::vector<Value>& args) {
  if (!tx_) return errs::Unexpected(errs::New("sql: transaction has already been committed or rolled back"));
  auto q = QueryOn(ctx, *lease_, query, args);
  if (!q) return errs::Unexpected(q.error());
  // The null lease means that closing these rows leaves the connection with the transaction.
  return std::unique_ptr<Rows>(new Rows(nullptr, lease_.get(), std::move(q->stmt), std::move(q->rows)));
}

// Ends the transaction even when the driver reports an error: a later Rollback gets the "already"
// error and the destructor does nothing. The driver's transaction is destroyed before the lease
// lets go of its connection.
errs::Error Tx::Commit() {
  if (!tx_) return errs::New("sql: transaction has already been committed or rolled back");
  errs::Error err = tx_->Commit();
  tx_.reset();
  lease_->Note(err);
  lease_.reset();
  return err;
}

errs::Error Tx::Rollback() {
  if (!tx_) return errs::New("sql: transaction has already been committed or rolled back");
  errs::Error err = tx_->Rollback();
  tx_.reset();
  lease_->Note(err);
  lease_.reset();
  return err;
}

errs::Result<std::shared_ptr<DB>> DB::Open(std::string_view driver_name, std::string_view dsn) {
  std::shared_ptr<sqldriver::Driver> driver = sqldriver::Lookup(driver_name);
  if (!driver) return errs::Unexpected(errs::Newf("sql: unknown driver {:?} (forgotten import?)", driver_name));
  std::unique_ptr<sqldriver::Connector> connector;
  if (auto* dc = dynamic_cast<sqldriver::DriverContext*>(driver.get())) {
    auto c = dc->OpenConnector(dsn);
    if (!c) return errs::Unexpected(c.error());
    connector = std::move(*c);
  } else {
    // The name is not checked here; a bad one first shows as an error when a connection is made.
    connector = std::make_unique<DSNConnector>(driver, std::string(dsn));
  }
  return OpenDB(std::move(connector));
}

std::shared_ptr<DB> DB::OpenDB(std::unique_ptr<sqldriver::Connector> connector) {
  auto pool = std::make_shared<internal::Pool>();
  pool->connector = std::move(connector);
  return std::shared_ptr<DB>(new DB(std::move(pool)));
}

DB::~DB() { (void)Close(); }

// Takes the most recently returned idle connection, or makes a new one if there is none. The lock
// covers just the removal from the list; resetting and connecting run outside it.
errs::Result<std::unique_ptr<internal::Lease>> DB::Conn(const context::Context& ctx) {
  if (errs::Error err = ctx.Err()) return errs::Unexpected(err);
  for (;;) {
    std::unique_ptr<sqldriver::Conn> conn;
    {
      mutex::Lock lock(pool_->mu);
      if (pool_->closed) return errs::Unexpected(errs::New("sql: database is closed"));
      if (!pool_->idle.empty()) {
        conn = std::move(pool_->idle.back());
        pool_->idle.pop_back();
      }
    }
    if (!conn) break;
    if (auto* r = dynamic_cast<sqldriver::SessionResetter*>(conn.get())) {
      if (errs::Error err = r->ResetSession(ctx)) {
        (void)conn->Close();
        // A stale connection is dropped and the next idle one tried. With two stale ones, two
        // passes close them, the third finds the list empty and a new connection is made. Other
        // reset errors go to the caller.
        if (errs::Is(err, sqldriver::ErrBadConn())) continue;
        return errs::Unexpected(err);
      }
    }
    return std::make_unique<internal::Lease>(pool_, std::move(conn));
  }
  auto conn = pool_->connector->Connect(ctx);
  if (!conn) return errs::Unexpected(conn.error());
  return std::make_unique<internal::Lease>(pool_, std::move(*conn));
}

// Each attempt's lease ends with its loop pass, so a bad connection is closed before the next
// attempt. A retry runs the whole statement again, so a driver should report ErrBadConn only if
// the statement had no effect. An error from Conn itself is not retried.
errs::Result<std::unique_ptr<sqldriver::Result>> DB::ExecContext(const context::Context& ctx, std::string_view query,
                                                                 const std::vector<Value>& args) {
  errs::Result<std::unique_ptr<sqldriver::Result>> out = errs::Unexpected(sqldriver::ErrBadConn());
  for (int i = 0; i <= kMaxBadConnRetries; i++) {
    auto lease = Conn(ctx);
    if (!lease) return errs::Unexpected(lease.error());
    out = ExecOn(ctx, **lease, query, args);
    if (out || !errs::Is(out.error(), sqldriver::ErrBadConn())) break;
  }
  return out;
}

errs::Result<std::unique_ptr<Rows>> DB::QueryContext(const context::Context& ctx, std::string_view query,
                                                     const std::vector<Value>& args) {
  errs::Error last = sqldriver::ErrBadConn();
  for (int i = 0; i <= kMaxBadConnRetries; i++) {
    auto lease = Conn(ctx);
    if (!lease) return errs::Unexpected(lease.error());
    auto q = QueryOn(ctx, **lease, query, args);
    if (q) {
      // Taken before the call below, because argument evaluation order is unspecified and the
      // lease is moved there.
      internal::Lease* conn = lease->get();
      return std::unique_ptr<Rows>(new Rows(std::move(*lease), conn, std::move(q->stmt), std::move(q->rows)));
    }
    last = q.error();
    if (!errs::Is(last, sqldriver::ErrBadConn())) break;
  }
  return errs::Unexpected(last);
}

errs::Result<std::unique_ptr<Tx>> DB::BeginTx(const context::Context& ctx, const sqldriver::TxOptions& opts) {
  errs::Error last = sqldriver::ErrBadConn();
  for (int i = 0; i <= kMaxBadConnRetries; i++) {
    auto lease = Conn(ctx);
    if (!lease) return errs::Unexpected(lease.error());
    sqldriver::Conn& conn = (*lease)->conn();
    errs::Result<std::unique_ptr<sqldriver::Tx>> tx;
    if (auto* b = dynamic_cast<sqldriver::ConnBeginTx*>(&conn)) {
      tx = b->BeginTx(ctx, opts);
    } else if (opts.isolation != sqldriver::IsolationLevel::Default || opts.read_only) {
      // Refuses rather than silently starting a transaction with weaker isolation or with writes
      // allowed.
      return errs::Unexpected(errs::New("sql: driver does not support non-default transaction options"));
    } else {
      tx = conn.Begin();
    }
    if (tx) return std::unique_ptr<Tx>(new Tx(std::move(*lease), std::move(*tx)));
    (*lease)->Note(tx.error());
    last = tx.error();
    if (!errs::Is(last, sqldriver::ErrBadConn())) break;
  }
  return errs::Unexpected(last);
}

// Without a Pinger, success means just that a connection could be obtained, perhaps an idle one.
// There is no retry on a bad connection.
errs::Error DB::PingContext(const context::Context& ctx) {
  auto lease = Conn(ctx);
  if (!lease) return lease.error();
  if (auto* p = dynamic_cast<sqldriver::Pinger*>(&(*lease)->conn())) {
    errs::Error err = p->Ping(ctx);
    (*lease)->Note(err);
    return err;
  }
  return errs::Error();
}

errs::Error DB::Close() {
  std::vector<std::unique_ptr<sqldriver::Conn>> idle;
  {
    mutex::Lock lock(pool_->mu);
    pool_->closed = true;
    // Taking the list out under the lock lets the driver closes run without it, and a second Close
    // finds nothing left to close.
    idle.swap(pool_->idle);
  }
  std::vector<errs::Error> errors;
  for (auto& c : idle) errors.push_back(c->Close());
  return errs::Combine(errors);
}

}  // namespace sql
