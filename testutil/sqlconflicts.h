// Conflicts made on the real database servers of the tests, for tests of the drivers and of
// the retry rules: each returns the error the losing statement got (no error when the server
// reported none, which the test then fails on).
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/sql/sql.h"

namespace testutil {

// Two transactions that each hold a row the other one wants; `table` is made anew. The
// database reports a deadlock to one of them.
inline errs::Error MakeDeadlock(sql::DB& db, const std::string& table, std::string_view setup) {
  context::Context ctx;
  auto ok = [](const auto& r) { return r.has_value(); };
  if (!ok(db.ExecContext(ctx, "DROP TABLE IF EXISTS " + table)) ||
      !ok(db.ExecContext(ctx, "CREATE TABLE " + table + " (id INT PRIMARY KEY, v INT)")) ||
      !ok(db.ExecContext(ctx, "INSERT INTO " + table + " VALUES (1, 0), (2, 0)"))) {
    return errs::New("setting up the deadlock table failed");
  }
  auto a = db.BeginTx(ctx);
  auto b = db.BeginTx(ctx);
  if (!a || !b) return errs::New("beginning the transactions failed");
  if (!setup.empty() && (!ok((*a)->ExecContext(ctx, setup)) || !ok((*b)->ExecContext(ctx, setup)))) {
    return errs::New("setting up the transactions failed");
  }
  if (!ok((*a)->ExecContext(ctx, "UPDATE " + table + " SET v = 1 WHERE id = 1")) ||
      !ok((*b)->ExecContext(ctx, "UPDATE " + table + " SET v = 1 WHERE id = 2"))) {
    return errs::New("taking the first locks failed");
  }
  errs::Error a_err;
  std::thread waiter([&] {
    auto r = (*a)->ExecContext(ctx, "UPDATE " + table + " SET v = 2 WHERE id = 2");  // waits for b
    if (!r) a_err = r.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto r = (*b)->ExecContext(ctx, "UPDATE " + table + " SET v = 2 WHERE id = 1");  // closes the cycle
  errs::Error b_err = r ? errs::Error() : r.error();
  if (b_err) (void)(*b)->Rollback();  // lets a go on
  waiter.join();
  return b_err ? b_err : a_err;
}

// A repeatable-read transaction that updates a row changed since its snapshot (PostgreSQL:
// a serialization failure).
inline errs::Error MakeSerializationFailure(sql::DB& db, const std::string& table) {
  context::Context ctx;
  if (!db.ExecContext(ctx, "DROP TABLE IF EXISTS " + table) ||
      !db.ExecContext(ctx, "CREATE TABLE " + table + " (id INT PRIMARY KEY, v INT)") ||
      !db.ExecContext(ctx, "INSERT INTO " + table + " VALUES (1, 0)")) {
    return errs::New("setting up the table failed");
  }
  auto a = db.BeginTx(ctx, {sqldriver::IsolationLevel::RepeatableRead, false});
  if (!a || !(*a)->ExecContext(ctx, "SELECT * FROM " + table)) return errs::New("taking the snapshot failed");
  if (!db.ExecContext(ctx, "UPDATE " + table + " SET v = 1 WHERE id = 1")) return errs::New("update failed");
  auto r = (*a)->ExecContext(ctx, "UPDATE " + table + " SET v = 2 WHERE id = 1");
  return r ? errs::Error() : r.error();
}

}  // namespace testutil
