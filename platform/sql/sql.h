// The caller side of the database access layer: open a database by driver name and data source
// name, run statements and queries, and use transactions.
//
// A DB is safe to use from many tasks: it keeps a small pool of idle connections (guarded by its
// mutex) and lends each connection to one task at a time, for one statement, for the life of a
// Rows, or for the life of a Tx. Rows and Tx are used by one task at a time; rows of a
// transaction must be closed before the transaction ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/mutex/mutex.h"
#include "platform/sqldriver/sqldriver.h"

namespace sql {

using sqldriver::Value;

class DB;

namespace internal {
struct Pool;
// A connection lent out by the pool; gives it back (or closes it when broken) on destruction.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<sqldriver::Conn> conn);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
  sqldriver::Conn& conn() { return *conn_; }
  // Looks at a driver error: a bad connection is not given back.
  void Note(const errs::Error& err);

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<sqldriver::Conn> conn_;
  bool bad_ = false;
};
}  // namespace internal

// A result set. Next moves to the next row; after it returns false, Err tells whether the rows
// ended or failed. Closing early is fine; the destructor closes too.
class Rows {
 public:
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  const std::vector<std::string>& Columns() const { return columns_; }
  bool Next();
  // The current row, valid after Next returned true.
  const std::vector<Value>& Row() const { return row_; }
  const errs::Error& Err() const { return err_; }
  [[nodiscard]] errs::Error Close();

 private:
  friend class DB;
  friend class Tx;
  Rows(std::unique_ptr<internal::Lease> lease, internal::Lease* conn, std::unique_ptr<sqldriver::Stmt> stmt,
       std::unique_ptr<sqldriver::Rows> rows);

  std::unique_ptr<internal::Lease> lease_;  // null for rows of a transaction
  internal::Lease* conn_;                   // the connection the rows read from
  std::unique_ptr<sqldriver::Stmt> stmt_;   // when the query needed a prepared statement
  std::unique_ptr<sqldriver::Rows> rows_;
  std::vector<std::string> columns_;
  std::vector<Value> row_;
  errs::Error err_;
  bool closed_ = false;
};

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Rolls back when neither Commit nor Rollback ran.
  ~Tx();

  errs::Result<std::unique_ptr<sqldriver::Result>> ExecContext(const context::Context& ctx, std::string_view query,
                                                               const std::vector<Value>& args = {});
  errs::Result<std::unique_ptr<Rows>> QueryContext(const context::Context& ctx, std::string_view query,
                                                   const std::vector<Value>& args = {});
  [[nodiscard]] errs::Error Commit();
  [[nodiscard]] errs::Error Rollback();

 private:
  friend class DB;
  Tx(std::unique_ptr<internal::Lease> lease, std::unique_ptr<sqldriver::Tx> tx);
  std::unique_ptr<internal::Lease> lease_;
  std::unique_ptr<sqldriver::Tx> tx_;
};

class DB {
 public:
  // Finds the driver by name and prepares a connector for the data source name; no connection
  // is made yet. Errors name the driver, never the data source name (it may hold a password).
  static errs::Result<std::shared_ptr<DB>> Open(std::string_view driver_name, std::string_view dsn);
  // From a connector made by hand.
  static std::shared_ptr<DB> OpenDB(std::unique_ptr<sqldriver::Connector> connector);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  errs::Result<std::unique_ptr<sqldriver::Result>> ExecContext(const context::Context& ctx, std::string_view query,
                                                               const std::vector<Value>& args = {});
  errs::Result<std::unique_ptr<Rows>> QueryContext(const context::Context& ctx, std::string_view query,
                                                   const std::vector<Value>& args = {});
  errs::Result<std::unique_ptr<Tx>> BeginTx(const context::Context& ctx, const sqldriver::TxOptions& opts = {});
  [[nodiscard]] errs::Error PingContext(const context::Context& ctx);
  // Closes the idle connections; lent ones close when given back.
  [[nodiscard]] errs::Error Close();

 private:
  explicit DB(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}
  errs::Result<std::unique_ptr<internal::Lease>> Conn(const context::Context& ctx);

  std::shared_ptr<internal::Pool> pool_;
};

}  // namespace sql
