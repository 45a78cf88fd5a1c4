// The metadata database's start-up: the built-in TiDB schema split into statements, the
// package's metrics scope, and the SQL texts of the objects table, each built on first use.
// Also the rewrite of "?" placeholders into PostgreSQL's numbered ones.
//
// Init runs once at start-up, before other tasks; afterwards everything here is read-only. A
// lazy text is built once even when several tasks ask at the same time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"

namespace metabase {

// The package's metrics scope ("satellite/metabase").
metrics::Scope& Mon();

// Splits the built-in schema (kept for the life of the process) and creates the scope; a failed
// split is the error. Later calls do nothing more.
[[nodiscard]] errs::Error Init();

// The built-in schema as written, and its statements after Init (comments removed).
std::string_view TiDBSchema();
const std::vector<std::string>& SchemaStatements();

// The columns of the objects table, in order; 0 to 3 are the object's key.
const std::vector<std::string_view>& ObjectColumns();

// Rewrites "?" placeholders as "$1", "$2", ... outside single-quoted literals, double-quoted
// identifiers and "--" line comments.
struct postgresRebind {
  std::string Rebind(std::string_view query) const;
};

// The SQL texts of the objects table, built at the first call.
const std::string& IterateObjectsQuery();       // 1: a page of committed objects after a stream ID
const std::string& ObjectColumnsJoined();       // 2: the column list
const std::string& InsertObjectsSelect();       // 3: INSERT ... SELECT $1, ..., $21
const std::string& UpsertObjectsPostgres();     // 4: 3 with ON CONFLICT ... DO UPDATE
const std::string& InsertObjectsValues();       // 5: INSERT ... VALUES (?, ..., ?)
const std::string& UpsertObjectsMySQL();        // 6: 5 with ON DUPLICATE KEY UPDATE
const std::string& UpdateObjectByKey();         // 7: UPDATE objects SET version = ?, ... WHERE key

}  // namespace metabase
