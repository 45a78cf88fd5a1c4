// The driver side of the database access layer: what an SQL driver implements, and the
// process-wide registry of drivers by name.
//
// A driver opens connections; the access layer (package sql) hands a connection, with the
// statements, transactions and rows made from it, to one task at a time, so implementations need
// no locks of their own. Objects made from a connection (statements, transactions, rows) must not
// outlive it: the access layer closes them first. Optional capabilities (context-taking
// operations, connectors, pings) are separate interfaces a type may also implement; users find
// them with dynamic_cast, as they would ask "does it offer this operation".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/sqlvalue/sqlvalue.h"

namespace sqldriver {

using Value = sqlvalue::Value;

// One argument of a statement: its position counted from 1, an optional name, the value.
struct NamedValue {
  int ordinal = 0;
  std::string name;
  Value value;
};

// The values as positional arguments: ordinals 1..n, no names.
std::vector<NamedValue> ToNamedValues(const std::vector<Value>& values);

enum class IsolationLevel {
  Default = 0,
  ReadUncommitted,
  ReadCommitted,
  WriteCommitted,
  RepeatableRead,
  Snapshot,
  Serializable,
  Linearizable,
};

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::Default;
  bool read_only = false;
};

// The outcome of a statement that returns no rows.
class Result {
 public:
  virtual ~Result() = default;
  virtual errs::Result<int64_t> LastInsertId() = 0;
  virtual errs::Result<int64_t> RowsAffected() = 0;
};

// A result set read row by row.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual std::vector<std::string> Columns() = 0;
  // Fills dest (sized to the columns) with the next row; errs::Eof() after the last row.
  [[nodiscard]] virtual errs::Error Next(std::vector<Value>& dest) = 0;
  [[nodiscard]] virtual errs::Error Close() = 0;
};

class Stmt {
 public:
  virtual ~Stmt() = default;
  [[nodiscard]] virtual errs::Error Close() = 0;
  // The number of placeholders, or -1 when the driver does not know.
  virtual int NumInput() = 0;
  virtual errs::Result<std::unique_ptr<Result>> Exec(const std::vector<Value>& args) = 0;
  virtual errs::Result<std::unique_ptr<Rows>> Query(const std::vector<Value>& args) = 0;
};

class StmtExecContext {
 public:
  virtual ~StmtExecContext() = default;
  virtual errs::Result<std::unique_ptr<Result>> ExecContext(const context::Context& ctx,
                                                            const std::vector<NamedValue>& args) = 0;
};

class StmtQueryContext {
 public:
  virtual ~StmtQueryContext() = default;
  virtual errs::Result<std::unique_ptr<Rows>> QueryContext(const context::Context& ctx,
                                                           const std::vector<NamedValue>& args) = 0;
};

class Tx {
 public:
  virtual ~Tx() = default;
  [[nodiscard]] virtual errs::Error Commit() = 0;
  [[nodiscard]] virtual errs::Error Rollback() = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual errs::Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) = 0;
  [[nodiscard]] virtual errs::Error Close() = 0;
  virtual errs::Result<std::unique_ptr<Tx>> Begin() = 0;
};

// Optional connection capabilities.
class ConnBeginTx {
 public:
  virtual ~ConnBeginTx() = default;
  virtual errs::Result<std::unique_ptr<Tx>> BeginTx(const context::Context& ctx, const TxOptions& opts) = 0;
};

class ConnPrepareContext {
 public:
  virtual ~ConnPrepareContext() = default;
  virtual errs::Result<std::unique_ptr<Stmt>> PrepareContext(const context::Context& ctx, std::string_view query) = 0;
};

class ExecerContext {
 public:
  virtual ~ExecerContext() = default;
  virtual errs::Result<std::unique_ptr<Result>> ExecContext(const context::Context& ctx, std::string_view query,
                                                            const std::vector<NamedValue>& args) = 0;
};

class QueryerContext {
 public:
  virtual ~QueryerContext() = default;
  virtual errs::Result<std::unique_ptr<Rows>> QueryContext(const context::Context& ctx, std::string_view query,
                                                           const std::vector<NamedValue>& args) = 0;
};

class Pinger {
 public:
  virtual ~Pinger() = default;
  [[nodiscard]] virtual errs::Error Ping(const context::Context& ctx) = 0;
};

// Checks (and may convert) one argument before it is used; the access layer asks every
// argument when the connection offers this, and uses the values as they are otherwise.
class NamedValueChecker {
 public:
  virtual ~NamedValueChecker() = default;
  [[nodiscard]] virtual errs::Error CheckNamedValue(NamedValue& value) = 0;
};

// Called before a pooled connection is reused; an error with ErrBadConn drops it.
class SessionResetter {
 public:
  virtual ~SessionResetter() = default;
  [[nodiscard]] virtual errs::Error ResetSession(const context::Context& ctx) = 0;
};

// False when the connection must not go back to the pool.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual bool IsValid() = 0;
};

class Driver;

// Makes connections for one data source name, already parsed.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual errs::Result<std::unique_ptr<Conn>> Connect(const context::Context& ctx) = 0;
  virtual std::shared_ptr<Driver> GetDriver() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual errs::Result<std::unique_ptr<Conn>> Open(std::string_view name) = 0;
};

class DriverContext {
 public:
  virtual ~DriverContext() = default;
  virtual errs::Result<std::unique_ptr<Connector>> OpenConnector(std::string_view name) = 0;
};

// A driver reports a broken connection with this in the chain; the access layer then drops the
// connection instead of reusing it.
const errs::Error& ErrBadConn();

// The end of input in the middle of a message ("unexpected EOF"); errs::Eof() is the end at a
// message boundary.
const errs::Error& UnexpectedEof();

// Facts a driver attaches to an error (a server's error number, an SQLSTATE code, an
// operating-system error number) travel as named codes (errs::WithNamedCode); the name says
// what the number is. The text is never changed by them.
inline constexpr std::string_view kErrnoCode = "errno";
inline constexpr std::string_view kSQLStateCode = "sqlstate";
// The code of the first error on the chain (causes and joined members) that carries one under
// this name.
std::optional<uint64_t> FindNamedCode(const errs::Error& err, std::string_view name);

// "<op>: <strerror>" carrying the operating-system error number.
errs::Error ErrnoError(std::string_view op, int number);
// err carrying the operating-system error number.
errs::Error WithErrno(errs::Error err, int number);
// True when the first operating-system error number on the chain is this one.
bool HasErrno(const errs::Error& err, int number);

// err carrying a short text (up to 7 bytes, packed into the code) under the name.
errs::Error WithNamedText(errs::Error err, std::string_view name, std::string_view text);
// The text of the first error on the chain that carries one under the name, or empty.
std::string FindNamedText(const errs::Error& err, std::string_view name);

// err carrying a five-character SQLSTATE code (the PostgreSQL driver's server errors).
errs::Error WithSQLState(errs::Error err, std::string_view code);
// The SQLSTATE code of the first error on the chain that carries one, or empty.
std::string SQLStateOf(const errs::Error& err);

// The readable name of a type, as "%T" prints it in messages about unexpected driver types.
std::string TypeName(const std::type_info& type);

// Registers a driver under a name, once, at start-up; a name taken before is an error and the
// first driver stays.
[[nodiscard]] errs::Error Register(std::string_view name, std::shared_ptr<Driver> driver);
// The driver registered under the name, or nullptr.
std::shared_ptr<Driver> Lookup(std::string_view name);
// The registered names, sorted.
std::vector<std::string> Drivers();

}  // namespace sqldriver
