// The MySQL-protocol driver of the database access layer, on MariaDB Connector/C.
//
// Data source names read "[user[:password]@][net[(addr)]]/dbname[?param=value&...]" with
// query-escaped values. Known parameters set up the connection (see Config); every other one is
// a session variable, set with "SET name=value" right after connecting (the value is SQL, so
// quotes are written by the caller). Errors never show the data source name.
//
// A Conn, with its statements, transactions and rows, is used by one task at a time (the access
// layer sees to that). A context that ends during a call shuts the connection's socket down,
// which wakes the blocked library call; the connection is then broken and is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/sqldriver/sqldriver.h"

namespace mysqldriver {

// A server's error: its number (16 bits) and SQLSTATE.
struct MySQLError {
  uint16_t Number = 0;
  std::string SQLState;
};
// The server error on the chain, if any.
std::optional<MySQLError> AsMySQLError(const errs::Error& err);
// err marked as a server error with this number and SQLSTATE (what the driver returns).
errs::Error WithMySQLError(errs::Error err, uint16_t number, std::string_view sql_state);

inline constexpr int64_t kDefaultMaxAllowedPacket = 64 << 20;

struct Config {
  std::string user;
  std::string passwd;
  bool has_passwd = false;
  std::string net = "tcp";  // "tcp" or "unix"
  std::string addr;         // host[:port] for tcp, a socket path for unix
  std::string dbname;
  std::string loc = "UTC";  // only UTC: times are UTC throughout the platform
  int64_t max_allowed_packet = kDefaultMaxAllowedPacket;
  bool allow_native_passwords = true;
  bool check_conn_liveness = true;
  // Every other parameter, driver options ("parseTime", "charset", ...) and session variables.
  std::map<std::string, std::string> params;

  // The data source name; parameters in name order, values query-escaped.
  std::string FormatDSN() const;
};

// Reads a data source name; errors never repeat it.
errs::Result<Config> ParseDSN(std::string_view dsn);

class Driver : public sqldriver::Driver, public sqldriver::DriverContext, public std::enable_shared_from_this<Driver> {
 public:
  errs::Result<std::unique_ptr<sqldriver::Conn>> Open(std::string_view name) override;
  errs::Result<std::unique_ptr<sqldriver::Connector>> OpenConnector(std::string_view name) override;
};

// Connects with a parsed configuration.
errs::Result<std::unique_ptr<sqldriver::Connector>> NewConnector(Config config,
                                                                std::shared_ptr<sqldriver::Driver> driver);

}  // namespace mysqldriver
