// Which database failures are transient, and the loop that runs a statement again after one.
//
// Stateless apart from the meters of the package's metrics scope, which any task may mark.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"
#include "platform/sqldriver/sqldriver.h"

namespace retrydb {

// The package's metrics scope ("shared/dbutil/retrydb").
metrics::Scope& Mon();
// Creates the scope at start-up.
void Init();

// The statement operations a prepared statement must offer: the plain ones of sqldriver::Stmt
// and the context-taking ones.
struct StmtAll {
  sqldriver::Stmt* stmt = nullptr;
  sqldriver::StmtExecContext* exec = nullptr;
  sqldriver::StmtQueryContext* query = nullptr;
};
// The statement seen through StmtAll, or nothing when it lacks an operation.
std::optional<StmtAll> AsStmtAll(sqldriver::Stmt* stmt);

// Whether a failed statement may be run again: a MySQL deadlock or TiDB write conflict (1213,
// 8022, 9007), a PostgreSQL serialization failure, deadlock, admin shutdown or CockroachDB
// retry ("40001", "40P01", "57P01", "CR000"), a refused connection; a lost connection (end of
// input, reset, network error) only when connection_loss says so. Marks the scope's events.
bool shouldRetry(const errs::Error& err, bool connection_loss);

// The pause before the attempt after `retries` retries: from 1ms, doubling, at most 100ms.
std::chrono::milliseconds Backoff(int retries);

// Runs attempt until it succeeds, fails inside a transaction, or fails for a reason shouldRetry
// refuses; each extra attempt marks "needed_retry" in `scope`. Attempts are spaced by Backoff
// so a database that keeps refusing never turns the caller into a busy loop, and the loop ends
// as soon as ctx ends, with the last attempt's result.
template <class T>
errs::Result<T> RetryConflict(const context::Context& ctx, metrics::Scope& scope, const std::function<bool()>& in_tx,
                              const std::function<errs::Result<T>()>& attempt) {
  metrics::Meter& needed_retry = scope.GetMeter("needed_retry");
  for (int retries = 0;; retries++) {
    errs::Result<T> result = attempt();
    if (result) return result;
    if (in_tx()) return result;
    if (!shouldRetry(result.error(), false)) return result;
    if (ctx.WaitFor(Backoff(retries))) return result;
    needed_retry.Mark();
  }
}

}  // namespace retrydb
