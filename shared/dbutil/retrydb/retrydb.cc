#include "shared/dbutil/retrydb/retrydb.h"

#include <cerrno>

#include "platform/mysqldriver/mysqldriver.h"
#include "platform/net/neterr.h"
#include "shared/dbutil/pgutil/pgerrcode/pgerrcode.h"

namespace retrydb {

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("shared/dbutil/retrydb");
  return scope;
}

void Init() { (void)Mon(); }

std::optional<StmtAll> AsStmtAll(sqldriver::Stmt* stmt) {
  StmtAll all{stmt, dynamic_cast<sqldriver::StmtExecContext*>(stmt), dynamic_cast<sqldriver::StmtQueryContext*>(stmt)};
  if (stmt == nullptr || all.exec == nullptr || all.query == nullptr) return std::nullopt;
  return all;
}

bool shouldRetry(const errs::Error& err, bool connection_loss) {
  if (auto my = mysqldriver::AsMySQLError(err)) {
    // A deadlock, and TiDB's retryable transaction failures (write conflicts).
    return my->Number == 1213 || my->Number == 8022 || my->Number == 9007;
  }
  if (std::string code = pgerrcode::FromError(err); !code.empty()) {
    return code == "40001" || code == "40P01" || code == "57P01" || code == "CR000";
  }
  if (errs::Is(err, errs::Eof()) || errs::Is(err, sqldriver::UnexpectedEof())) {
    Mon().GetMeter("db_error_eof").Mark();
    return connection_loss;
  }
  if (sqldriver::HasErrno(err, ECONNRESET)) {
    Mon().GetMeter("db_error_conn_reset").Mark();
    return connection_loss;
  }
  if (net::IsNetError(err)) {
    Mon().GetMeter("db_net_error").Mark();
    return connection_loss;
  }
  if (sqldriver::HasErrno(err, ECONNREFUSED)) {
    Mon().GetMeter("db_error_conn_refused").Mark();
    return true;
  }
  return false;
}

std::chrono::milliseconds Backoff(int retries) {
  constexpr int kMaxShift = 7;  // 128ms, beyond the cap
  return std::min(std::chrono::milliseconds(int64_t{1} << std::min(retries, kMaxShift)), std::chrono::milliseconds(100));
}

}  // namespace retrydb
