// The PostgreSQL driver of the database access layer, on libpq.
//
// Names are libpq connection strings: "postgres://" or "postgresql://" URLs, or "key=value"
// lists. Errors never repeat the name (it may hold a password).
//
// A Conn, with its statements, transactions and rows, is used by one task at a time (the access
// layer sees to that). Every wait on the server also wakes when the call's context ends: the
// running statement is then cancelled on the server, its results are drained, and the call
// returns the context's error with the connection still usable. Queries read their rows one at a
// time (libpq's single-row mode); a failure the server reports with the first row comes from the
// first Next, as the server sent it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/sqldriver/sqldriver.h"

namespace pgdriver {

// Server errors carry their SQLSTATE code: sqldriver::SQLStateOf.

// A connection of this driver; other code asks for it with dynamic_cast.
class Conn : public sqldriver::Conn {
 public:
  // The transaction status the server reported last (the ready-for-query status byte): 'I' idle,
  // 'T' inside a transaction block, 'E' inside a failed one.
  virtual char TxStatus() const = 0;
};

class Driver : public sqldriver::Driver, public sqldriver::DriverContext, public std::enable_shared_from_this<Driver> {
 public:
  errs::Result<std::unique_ptr<sqldriver::Conn>> Open(std::string_view name) override;
  // Keeps the name; it is read when connecting, so this never fails.
  errs::Result<std::unique_ptr<sqldriver::Connector>> OpenConnector(std::string_view name) override;
};

}  // namespace pgdriver
