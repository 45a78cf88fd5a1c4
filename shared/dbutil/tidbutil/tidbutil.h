// The "tidb" SQL driver: the MySQL-protocol driver with TiDB's URLs and one rule added, a
// statement that fails on a transient conflict outside a transaction is run again
// (retrydb::RetryConflict). Also splits SQL scripts into statements.
//
// A connection, with its statements and transactions, is used by one task at a time (the access
// layer sees to that), so inTransaction is a plain field. A tidbStmt or tidbTx keeps a pointer
// to the tidbConn that made it and must not outlive it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"
#include "platform/sqldriver/sqldriver.h"
#include "shared/dbutil/retrydb/retrydb.h"

namespace tidbutil {

// The package's metrics scope ("shared/dbutil/tidbutil").
metrics::Scope& Mon();

// Registers the driver as "tidb" (once; later calls do nothing) and creates the metrics scopes.
[[nodiscard]] errs::Error Init();

class Driver : public sqldriver::Driver, public sqldriver::DriverContext, public std::enable_shared_from_this<Driver> {
 public:
  errs::Result<std::unique_ptr<sqldriver::Conn>> Open(std::string_view name) override;
  errs::Result<std::unique_ptr<sqldriver::Connector>> OpenConnector(std::string_view name) override;
};

class tidbConnector : public sqldriver::Connector {
 public:
  tidbConnector(std::shared_ptr<Driver> driver, std::unique_ptr<sqldriver::Connector> underlying)
      : driver_(std::move(driver)), underlying_(std::move(underlying)) {}
  errs::Result<std::unique_ptr<sqldriver::Conn>> Connect(const context::Context& ctx) override;
  std::shared_ptr<sqldriver::Driver> GetDriver() override { return driver_; }

 private:
  std::shared_ptr<Driver> driver_;
  std::unique_ptr<sqldriver::Connector> underlying_;
};

// The connection operations the MySQL driver's connection must offer, in this order: Begin,
// BeginTx, CheckNamedValue, Close, ExecContext, IsValid, Ping, Prepare, PrepareContext,
// QueryContext, ResetSession.
struct connAll {
  sqldriver::Conn* conn = nullptr;
  sqldriver::ConnBeginTx* begin_tx = nullptr;
  sqldriver::NamedValueChecker* checker = nullptr;
  sqldriver::ExecerContext* execer = nullptr;
  sqldriver::Validator* validator = nullptr;
  sqldriver::Pinger* pinger = nullptr;
  sqldriver::ConnPrepareContext* preparer = nullptr;
  sqldriver::QueryerContext* queryer = nullptr;
  sqldriver::SessionResetter* resetter = nullptr;
};

class tidbConn : public sqldriver::Conn,
                 public sqldriver::ConnBeginTx,
                 public sqldriver::NamedValueChecker,
                 public sqldriver::ExecerContext,
                 public sqldriver::Validator,
                 public sqldriver::Pinger,
                 public sqldriver::ConnPrepareContext,
                 public sqldriver::QueryerContext,
                 public sqldriver::SessionResetter {
 public:
  tidbConn(std::unique_ptr<sqldriver::Conn> owned, connAll underlying)
      : owned_(std::move(owned)), underlying_(underlying) {}

  bool txActive() const { return inTransaction_; }

  errs::Result<std::unique_ptr<sqldriver::Tx>> Begin() override;
  errs::Result<std::unique_ptr<sqldriver::Tx>> BeginTx(const context::Context& ctx,
                                                       const sqldriver::TxOptions& opts) override;
  errs::Error CheckNamedValue(sqldriver::NamedValue& value) override { return underlying_.checker->CheckNamedValue(value); }
  errs::Error Close() override { return underlying_.conn->Close(); }
  errs::Result<std::unique_ptr<sqldriver::Result>> ExecContext(const context::Context& ctx, std::string_view query,
                                                               const std::vector<sqldriver::NamedValue>& args) override;
  bool IsValid() override { return underlying_.validator->IsValid(); }
  errs::Error Ping(const context::Context& ctx) override { return underlying_.pinger->Ping(ctx); }
  errs::Result<std::unique_ptr<sqldriver::Stmt>> Prepare(std::string_view query) override;
  errs::Result<std::unique_ptr<sqldriver::Stmt>> PrepareContext(const context::Context& ctx,
                                                                std::string_view query) override;
  errs::Result<std::unique_ptr<sqldriver::Rows>> QueryContext(const context::Context& ctx, std::string_view query,
                                                              const std::vector<sqldriver::NamedValue>& args) override;
  errs::Error ResetSession(const context::Context& ctx) override { return underlying_.resetter->ResetSession(ctx); }

 private:
  friend class tidbTx;
  std::unique_ptr<sqldriver::Conn> owned_;
  connAll underlying_;
  bool inTransaction_ = false;
};

class tidbStmt : public sqldriver::Stmt, public sqldriver::StmtExecContext, public sqldriver::StmtQueryContext {
 public:
  tidbStmt(std::unique_ptr<sqldriver::Stmt> owned, retrydb::StmtAll underlying, tidbConn* conn)
      : owned_(std::move(owned)), underlying_(underlying), conn_(conn) {}
  errs::Error Close() override { return underlying_.stmt->Close(); }
  int NumInput() override { return underlying_.stmt->NumInput(); }
  errs::Result<std::unique_ptr<sqldriver::Result>> Exec(const std::vector<sqldriver::Value>& args) override;
  errs::Result<std::unique_ptr<sqldriver::Rows>> Query(const std::vector<sqldriver::Value>& args) override;
  errs::Result<std::unique_ptr<sqldriver::Result>> ExecContext(const context::Context& ctx,
                                                               const std::vector<sqldriver::NamedValue>& args) override;
  errs::Result<std::unique_ptr<sqldriver::Rows>> QueryContext(const context::Context& ctx,
                                                              const std::vector<sqldriver::NamedValue>& args) override;

 private:
  std::unique_ptr<sqldriver::Stmt> owned_;
  retrydb::StmtAll underlying_;
  tidbConn* conn_;
};

class tidbTx : public sqldriver::Tx {
 public:
  tidbTx(std::unique_ptr<sqldriver::Tx> underlying, tidbConn* conn) : underlying_(std::move(underlying)), conn_(conn) {}
  // Both end the transaction for the connection whatever the driver says.
  errs::Error Commit() override;
  errs::Error Rollback() override;

 private:
  std::unique_ptr<sqldriver::Tx> underlying_;
  tidbConn* conn_;
};

// "tidb://" names become MySQL data source names (URLToDSN); others pass unchanged.
errs::Result<std::string> translateName(std::string_view name);

// A tidb:// URL as the MySQL driver's data source name: address, database, user and password
// from the URL, its query parameters (the first value of each, "application_name" dropped)
// and TiDB's defaults for the rest. Errors never show the password.
errs::Result<std::string> URLToDSN(std::string_view url);

// Splits a script at the semicolons outside literals and comments; comments are removed, and
// statements that are only white space are dropped.
errs::Result<std::vector<std::string>> SplitSQLStatements(std::string_view script);

// The connection seen through connAll, or an error naming its type.
errs::Result<std::unique_ptr<tidbConn>> wrapConn(std::unique_ptr<sqldriver::Conn> conn);

}  // namespace tidbutil
