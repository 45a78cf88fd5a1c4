// The "cockroach" SQL driver: the PostgreSQL driver with "cockroach://" names and one rule
// added, a statement that fails on a transient conflict outside a transaction is run again.
// Queries read their first row ahead, so a conflict the server reports with that row is retried
// like a failure of the query itself.
//
// A connection, with its statements and rows, is used by one task at a time (the access layer
// sees to that), so the read-ahead fields of cockroachRows are plain fields. A cockroachStmt
// keeps a pointer to the cockroachConn that made it and must not outlive it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"
#include "platform/pgdriver/pgdriver.h"
#include "platform/sqldriver/sqldriver.h"
#include "shared/dbutil/retrydb/retrydb.h"

namespace cockroachutil {

// The package's metrics scope ("shared/dbutil/cockroachutil").
metrics::Scope& Mon();

// Registers the driver as "cockroach" (once; later calls do nothing) and creates the scopes.
[[nodiscard]] errs::Error Init();

class Driver : public sqldriver::Driver, public sqldriver::DriverContext, public std::enable_shared_from_this<Driver> {
 public:
  Driver() : pgx_(std::make_shared<pgdriver::Driver>()) {}
  errs::Result<std::unique_ptr<sqldriver::Conn>> Open(std::string_view name) override;
  // Never fails: the name is read when connecting.
  errs::Result<std::unique_ptr<sqldriver::Connector>> OpenConnector(std::string_view name) override;

 private:
  std::shared_ptr<pgdriver::Driver> pgx_;  // the PostgreSQL driver's adapter
};

class cockroachConnector : public sqldriver::Connector {
 public:
  cockroachConnector(std::shared_ptr<Driver> driver, std::unique_ptr<sqldriver::Connector> underlying)
      : driver_(std::move(driver)), underlying_(std::move(underlying)) {}
  errs::Result<std::unique_ptr<sqldriver::Conn>> Connect(const context::Context& ctx) override;
  std::shared_ptr<sqldriver::Driver> GetDriver() override { return driver_; }

 private:
  std::shared_ptr<Driver> driver_;
  std::unique_ptr<sqldriver::Connector> underlying_;
};

class cockroachConn : public sqldriver::Conn,
                      public sqldriver::ConnBeginTx,
                      public sqldriver::NamedValueChecker,
                      public sqldriver::ExecerContext,
                      public sqldriver::QueryerContext,
                      public sqldriver::Pinger {
 public:
  explicit cockroachConn(std::unique_ptr<pgdriver::Conn> underlying) : underlying_(std::move(underlying)) {}

  // Inside a transaction block, failed or not, as the server reported last.
  bool isInTransaction() const {
    char s = underlying_->TxStatus();
    return s == 'T' || s == 'E';
  }
  pgdriver::Conn& Underlying() { return *underlying_; }

  errs::Result<std::unique_ptr<sqldriver::Tx>> Begin() override;
  errs::Result<std::unique_ptr<sqldriver::Tx>> BeginTx(const context::Context& ctx,
                                                       const sqldriver::TxOptions& opts) override;
  errs::Error CheckNamedValue(sqldriver::NamedValue&) override { return errs::Error(); }
  errs::Error Close() override { return underlying_->Close(); }
  errs::Error Ping(const context::Context& ctx) override;
  errs::Result<std::unique_ptr<sqldriver::Result>> ExecContext(const context::Context& ctx, std::string_view query,
                                                               const std::vector<sqldriver::NamedValue>& args) override;
  errs::Result<std::unique_ptr<sqldriver::Rows>> QueryContext(const context::Context& ctx, std::string_view query,
                                                              const std::vector<sqldriver::NamedValue>& args) override;
  errs::Result<std::unique_ptr<sqldriver::Stmt>> Prepare(std::string_view query) override;

 private:
  std::unique_ptr<pgdriver::Conn> underlying_;
};

class cockroachStmt : public sqldriver::Stmt, public sqldriver::StmtExecContext, public sqldriver::StmtQueryContext {
 public:
  cockroachStmt(std::unique_ptr<sqldriver::Stmt> owned, retrydb::StmtAll underlying, cockroachConn* conn)
      : owned_(std::move(owned)), underlyingStmt_(underlying), conn_(conn) {}
  errs::Error Close() override { return underlyingStmt_.stmt->Close(); }
  int NumInput() override { return underlyingStmt_.stmt->NumInput(); }
  errs::Result<std::unique_ptr<sqldriver::Result>> Exec(const std::vector<sqldriver::Value>& args) override;
  errs::Result<std::unique_ptr<sqldriver::Rows>> Query(const std::vector<sqldriver::Value>& args) override;
  errs::Result<std::unique_ptr<sqldriver::Result>> ExecContext(const context::Context& ctx,
                                                               const std::vector<sqldriver::NamedValue>& args) override;
  errs::Result<std::unique_ptr<sqldriver::Rows>> QueryContext(const context::Context& ctx,
                                                              const std::vector<sqldriver::NamedValue>& args) override;

 private:
  std::unique_ptr<sqldriver::Stmt> owned_;
  retrydb::StmtAll underlyingStmt_;
  cockroachConn* conn_;
};

// Rows whose first row has been read ahead.
class cockroachRows : public sqldriver::Rows {
 public:
  cockroachRows(std::unique_ptr<sqldriver::Rows> rows, std::vector<sqldriver::Value> first, bool eof)
      : rows_(std::move(rows)), firstResults_(std::move(first)), eof_(eof) {}
  std::vector<std::string> Columns() override { return rows_->Columns(); }
  errs::Error Close() override { return rows_->Close(); }
  errs::Error Next(std::vector<sqldriver::Value>& dest) override;

 private:
  std::unique_ptr<sqldriver::Rows> rows_;
  std::vector<sqldriver::Value> firstResults_;  // pending when not empty
  bool eof_;                                    // the result had no rows at all
};

// Reads the first row of rows ahead: the wrapped rows, or the error that the first row brought
// (the rows are then not wrapped, and the caller closes them).
errs::Result<std::unique_ptr<sqldriver::Rows>> wrapRows(std::unique_ptr<sqldriver::Rows>& rows);

// The query loop: runs query until it and the read of its first row succeed, or fail for a
// reason shouldRetry refuses, or fail inside a transaction. Attempts are spaced by
// retrydb::Backoff and the loop ends as soon as ctx ends.
errs::Result<std::unique_ptr<sqldriver::Rows>> queryLoop(
    const context::Context& ctx, const std::function<bool()>& in_tx,
    const std::function<errs::Result<std::unique_ptr<sqldriver::Rows>>()>& query);

// The name with "postgres://" in place of a leading "cockroach://".
std::string rewriteName(std::string_view name);

}  // namespace cockroachutil
