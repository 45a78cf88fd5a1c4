/*
 * Wraps the PostgreSQL driver so that statements hit by a transient conflict outside a transaction
 * run again. Open and Connect both end in WrapConn, which puts a cockroachConn around the real
 * connection; Prepare hands out statements that share that connection's transaction state.
 * Statements without rows go through retrydb::RetryConflict and queries through queryLoop, which
 * also reads the first row before it reports success. cockroachRows then replays that row to the
 * caller. Init has to run before the driver can be found by name.
 */
#include "shared/dbutil/cockroachutil/cockroachutil.h"

#include <algorithm>
#include <mutex>

namespace cockroachutil {
namespace {

// Takes over a freshly opened connection, or passes its error on. Other connection types are
// refused because cockroachConn needs TxStatus to know whether it is in a transaction.
errs::Result<std::unique_ptr<sqldriver::Conn>> WrapConn(errs::Result<std::unique_ptr<sqldriver::Conn>> conn) {
  if (!conn) return errs::Unexpected(conn.error());
  auto* pg = dynamic_cast<pgdriver::Conn*>(conn->get());
  if (pg == nullptr) {
    // typeid on a reference to the object gives the real type behind the interface, which is what
    // the message should name.
    const sqldriver::Conn& c = **conn;
    return errs::Unexpected(
        errs::Newf("expected the PostgreSQL driver's connection, got {}", sqldriver::TypeName(typeid(c))));
  }
  (void)conn->release();
  // pg is the object just released, so exactly one owner exists at a time. Releasing only after
  // the cast has succeeded lets the error path above free the connection.
  return std::unique_ptr<sqldriver::Conn>(new cockroachConn(std::unique_ptr<pgdriver::Conn>(pg)));
}

}  // namespace

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("shared/dbutil/cockroachutil");
  return scope;
}

// The outcome of the first call is kept and returned to later callers, so a failed registration is
// reported again and not retried.
errs::Error Init() {
  static std::once_flag once;
  static errs::Error err;
  std::call_once(once, [] {
    retrydb::Init();
    (void)Mon();
    err = sqldriver::Register("cockroach", std::make_shared<Driver>());
  });
  return err;
}

std::string rewriteName(std::string_view name) {
  constexpr std::string_view kPrefix = "cockroach://";
  if (name.size() > 11 && name.starts_with(kPrefix)) return "postgres://" + std::string(name.substr(kPrefix.size()));
  return std::string(name);
}

errs::Result<std::unique_ptr<sqldriver::Conn>> Driver::Open(std::string_view name) {
  return WrapConn(pgx_->Open(rewriteName(name)));
}

errs::Result<std::unique_ptr<sqldriver::Connector>> Driver::OpenConnector(std::string_view name) {
  auto connector = pgx_->OpenConnector(rewriteName(name));
  if (!connector) return errs::Unexpected(connector.error());
  // shared_from_this needs a Driver that a shared_ptr already owns, as the one made in Init is.
  // The connector then keeps the driver alive.
  return std::unique_ptr<sqldriver::Connector>(new cockroachConnector(shared_from_this(), std::move(*connector)));
}

errs::Result<std::unique_ptr<sqldriver::Conn>> cockroachConnector::Connect(const context::Context& ctx) {
  return WrapConn(underlying_->Connect(ctx));
}

errs::Result<std::unique_ptr<sqldriver::Tx>> cockroachConn::Begin() {
  // Transactions come straight from the PostgreSQL driver and starting one isn't retried here. The
  // reference cast throws std::bad_cast if the interface is absent.
  return dynamic_cast<sqldriver::ConnBeginTx&>(*underlying_).BeginTx(context::Background(), {});
}

errs::Result<std::unique_ptr<sqldriver::Tx>> cockroachConn::BeginTx(const context::Context& ctx,
                                                                    const sqldriver::TxOptions& opts) {
  return dynamic_cast<sqldriver::ConnBeginTx&>(*underlying_).BeginTx(ctx, opts);
}

errs::Error cockroachConn::Ping(const context::Context& ctx) {
  return dynamic_cast<sqldriver::Pinger&>(*underlying_).Ping(ctx);
}

errs::Result<std::unique_ptr<sqldriver::Result>> cockroachConn::ExecContext(
    const context::Context& ctx, std::string_view query, const std::vector<sqldriver::NamedValue>& args) {
  auto& execer = dynamic_cast<sqldriver::ExecerContext&>(*underlying_);
  // The transaction state is passed as a function so that it can be read when an attempt has
  // failed, not once up front. Inside a transaction a single statement can't be repeated alone,
  // because the conflict concerns the whole transaction.
  return retrydb::RetryConflict<std::unique_ptr<sqldriver::Result>>(
      ctx, Mon(), [this] { return isInTransaction(); }, [&] { return execer.ExecContext(ctx, query, args); });
}

errs::Result<std::unique_ptr<sqldriver::Rows>> cockroachConn::QueryContext(
    const context::Context& ctx, std::string_view query, const std::vector<sqldriver::NamedValue>& args) {
  auto& queryer = dynamic_cast<sqldriver::QueryerContext&>(*underlying_);
  return queryLoop(ctx, [this] { return isInTransaction(); }, [&] { return queryer.QueryContext(ctx, query, args); });
}

errs::Result<std::unique_ptr<sqldriver::Stmt>> cockroachConn::Prepare(std::string_view query) {
  auto stmt = dynamic_cast<sqldriver::ConnPrepareContext&>(*underlying_).PrepareContext(context::Background(), query);
  if (!stmt) return errs::Unexpected(stmt.error());
  // Checked once here, so that the statement can later run with a context without testing for the
  // interfaces on each call.
  auto all = retrydb::AsStmtAll(stmt->get());
  if (!all) {
    const sqldriver::Stmt& s = **stmt;
    return errs::Unexpected(errs::Newf("Stmt type {} does not provide context interfaces", sqldriver::TypeName(typeid(s))));
  }
  // Moving the unique_ptr leaves the statement object where it is, so what AsStmtAll found in it
  // stays valid.
  return std::unique_ptr<sqldriver::Stmt>(new cockroachStmt(std::move(*stmt), *all, this));
}

errs::Result<std::unique_ptr<sqldriver::Result>> cockroachStmt::Exec(const std::vector<sqldriver::Value>& args) {
  return ExecContext(context::Background(), sqldriver::ToNamedValues(args));
}

errs::Result<std::unique_ptr<sqldriver::Rows>> cockroachStmt::Query(const std::vector<sqldriver::Value>& args) {
  return QueryContext(context::Background(), sqldriver::ToNamedValues(args));
}

errs::Result<std::unique_ptr<sqldriver::Result>> cockroachStmt::ExecContext(
    const context::Context& ctx, const std::vector<sqldriver::NamedValue>& args) {
  // A statement has no transaction state of its own, so the connection that prepared it is asked.
  return retrydb::RetryConflict<std::unique_ptr<sqldriver::Result>>(
      ctx, Mon(), [this] { return conn_->isInTransaction(); },
      [&] { return underlyingStmt_.exec->ExecContext(ctx, args); });
}

errs::Result<std::unique_ptr<sqldriver::Rows>> cockroachStmt::QueryContext(
    const context::Context& ctx, const std::vector<sqldriver::NamedValue>& args) {
  return queryLoop(ctx, [this] { return conn_->isInTransaction(); },
                   [&] { return underlyingStmt_.query->QueryContext(ctx, args); });
}

// Delivers the row read ahead once, then continues with the underlying rows. An empty result ends
// at once and does not touch them again.
errs::Error cockroachRows::Next(std::vector<sqldriver::Value>& dest) {
  if (eof_) return errs::Eof();
  if (!firstResults_.empty()) {
    // Copies no further than the shorter of the two, so a dest with fewer slots than columns is
    // not overrun.
    size_t n = std::min(dest.size(), firstResults_.size());
    for (size_t i = 0; i < n; i++) dest[i] = std::move(firstResults_[i]);
    // Emptying the vector marks the row as delivered; otherwise the same row would be returned for
    // ever.
    firstResults_.clear();
    return errs::Error();
  }
  return rows_->Next(dest);
}

// Takes the pointer by reference and moves from it only on success or an empty result, so after an
// error the caller still owns the rows and can close them.
errs::Result<std::unique_ptr<sqldriver::Rows>> wrapRows(std::unique_ptr<sqldriver::Rows>& rows) {
  std::vector<sqldriver::Value> first(rows->Columns().size());
  errs::Error err = rows->Next(first);
  if (!err) return std::unique_ptr<sqldriver::Rows>(new cockroachRows(std::move(rows), std::move(first), false));
  if (errs::Is(err, errs::Eof())) {
    return std::unique_ptr<sqldriver::Rows>(new cockroachRows(std::move(rows), {}, true));
  }
  return errs::Unexpected(err);
}

errs::Result<std::unique_ptr<sqldriver::Rows>> queryLoop(
    const context::Context& ctx, const std::function<bool()>& in_tx,
    const std::function<errs::Result<std::unique_ptr<sqldriver::Rows>>()>& query) {
  // Queries from prepared statements are counted under this name too, since both kinds come
  // through this loop.
  static metrics::Func& fn = Mon().GetFunc("cockroachConn.QueryContext");
  metrics::Meter& needed_retry = Mon().GetMeter("needed_retry");
  auto task = fn.Start();
  // There is no upper limit on attempts; the count only feeds the backoff, starting at 0 for the
  // first wait.
  for (int retries = 0;; retries++) {
    errs::Error err;
    auto rows = query();
    if (rows) {
      auto wrapped = wrapRows(*rows);
      if (wrapped) {
        task.Done();
        return wrapped;
      }
      (void)(*rows)->Close();
      // The error from the first row decides about a retry. The rows were closed just before, so
      // the connection is free for the next attempt.
      err = wrapped.error();
    } else {
      err = rows.error();
    }
    // shouldRetry first, the transaction second: its events count inside transactions too.
    if (!retrydb::shouldRetry(err, false) || in_tx() || ctx.WaitFor(retrydb::Backoff(retries))) {
      // If the context ends during the wait, the caller gets the conflict that caused the wait,
      // not the context's own error.
      task.Done(err);
      return errs::Unexpected(err);
    }
    // Reached only when another attempt follows, so the meter counts actual reruns.
    needed_retry.Mark();
  }
}

}  // namespace cockroachutil
