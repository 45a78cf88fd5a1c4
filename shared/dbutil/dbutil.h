// Database URL helpers: the scheme split that picks a back end, and a form of a URL that is
// safe to show (passwords masked).
#pragma once

#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace dbutil {

enum class Implementation {
  Unknown = 0,
  Postgres = 1,
  Cockroach = 2,
  Bolt = 3,
  Redis = 4,
  SQLite3 = 5,
  TiDB = 6,
};

Implementation ImplementationForScheme(std::string_view scheme);

struct ConnStr {
  std::string driver;
  std::string source;
  Implementation implementation = Implementation::Unknown;
};

// Splits at the first "://" and chooses by the scheme, compared exactly. Without "://" it fails
// with "could not parse DB URL %s", showing the URL with its passwords masked.
errs::Result<ConnStr> SplitConnStr(std::string_view url);

// The URL with the password of its user information and the values of "password" query
// parameters replaced by "xxxxx"; meant for errors and logs.
std::string RedactURL(std::string_view url);

// Values of the database-pool flags registered at start ("db.max_idle_conns",
// "db.max_open_conns", "db.conn_max_lifetime"); nothing reads them.
struct PoolFlags {
  int max_idle_conns = 1;
  int max_open_conns = 5;
  int64_t conn_max_lifetime_ns = 0;
};
const PoolFlags& RegisteredPoolFlags();

}  // namespace dbutil
