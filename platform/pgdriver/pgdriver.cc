/*
 * Runs PostgreSQL statements through libpq's non-blocking calls, behind the sqldriver interfaces,
 * so that a context can interrupt a wait for the server. ConnImpl::Send issues a statement, Next
 * hands out its results one by one, and Finish, RowsImpl or Drain read on until the null result
 * that ends it. Until then libpq accepts no other command, and a Send in between fails and marks
 * the connection as broken, so rows must be closed first. Each connection has an eventfd that a
 * finished context writes to, which wakes the poll on the socket. Statements, rows and
 * transactions keep a bare pointer to their connection, which must outlive them.
 */
#include "platform/pgdriver/pgdriver.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "platform/net/neterr.h"
#include "platform/timeutil/timeutil.h"

namespace pgdriver {
namespace {

// Type OIDs of the built-in types that come back as something other than text.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestamptz = 1184;

// Strips the line end libpq puts after its messages. When the connection itself is lost, the error
// keeps its text but gets a cause built from ErrBadConn and a network error; on a live connection
// it stays plain.
errs::Error ConnError(PGconn* pg, std::string_view what) {
  std::string msg = PQerrorMessage(pg);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  errs::Error err = errs::Newf("{}: {}", what, msg);
  if (PQstatus(pg) == CONNECTION_BAD) {
    return errs::WithCause(err.Text(), net::NetError(errs::Combine({err, sqldriver::ErrBadConn()}), false));
  }
  return err;
}

errs::Error ResultError(const PGresult* res) {
  auto field = [&](int code) {
    // libpq returns null for a field the result does not have, and a std::string must not be built
    // from null.
    const char* v = PQresultErrorField(res, code);
    return std::string(v ? v : "");
  };
  std::string severity = field(PG_DIAG_SEVERITY), code = field(PG_DIAG_SQLSTATE), message = field(PG_DIAG_MESSAGE_PRIMARY);
  // Without a primary message the whole error text takes its place.
  if (message.empty()) message = PQresultErrorMessage(res);
  return sqldriver::WithSQLState(errs::Newf("{}: {} (SQLSTATE {})", severity, message, code), code);
}

// Gives a parameter in the form Send passes to libpq: text for everything but byte vectors, which
// go as they are in binary format and so need no escaping and may contain zero bytes. For NULL it
// returns "" and sets *is_null, so the caller must look at the flag to tell it from an empty
// string.
std::string TextParam(const sqldriver::Value& v, bool* is_null, bool* binary) {
  *is_null = false;
  *binary = false;
  if (std::holds_alternative<std::monostate>(v)) return *is_null = true, "";
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(&v)) {
    // PostgreSQL's spellings of the values that have no digits.
    if (std::isnan(*d)) return "NaN";
    if (std::isinf(*d)) return *d > 0 ? "Infinity" : "-Infinity";
    // fmt writes the shortest text that reads back as the same double, so 0.1 is sent as 0.1.
    return fmt::format("{}", *d);
  }
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* bytes = std::get_if<std::vector<uint8_t>>(&v)) {
    *binary = true;
    return std::string(bytes->begin(), bytes->end());
  }
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* t = std::get_if<timeutil::Time>(&v)) return t->FormatRFC3339Nano();
  // The last alternative left; std::get throws if the variant holds a type not handled above.
  const auto& ns = std::get<sqlvalue::NullString>(v);
  if (!ns.valid) *is_null = true;
  return ns.value;
}

// Rewrites the server's ISO output as RFC 3339. A date becomes midnight UTC, a timestamp without
// zone is taken as UTC, and for a timestamptz the time 07:08:09+02 becomes 07:08:09+02:00.
errs::Result<timeutil::Time> ParseTimestamp(std::string text, Oid type) {
  if (type == kDate) {
    text += "T00:00:00Z";
  } else {
    // The date takes the first ten characters, so index 10 is the blank before the time.
    if (text.size() > 10) text[10] = 'T';
    if (type == kTimestamp) {
      text += 'Z';
    } else {
      // "+00", "+05:30": RFC 3339 wants "+hh:mm".
      size_t sign = text.find_last_of("+-");
      // sign > 10 keeps the dashes inside the date from counting as a zone. A length of 3 matches
      // "+02" but not "+05:30", which is already in the right form.
      if (sign != std::string::npos && sign > 10 && text.size() - sign == 3) text += ":00";
    }
  }
  return timeutil::ParseRFC3339(text);
}

// Turns one text field into a value according to its column type. NULL gives a default Value for
// every type, and it must be tested first, since the text of a NULL field is empty.
errs::Result<sqldriver::Value> Decode(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return sqldriver::Value();
  // This only points into `res`, so whatever is returned has to be a copy.
  std::string_view text(PQgetvalue(res, row, col), static_cast<size_t>(PQgetlength(res, row, col)));
  switch (PQftype(res, col)) {
    case kBool:
      return sqldriver::Value(text == "t");
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return sqldriver::Value(static_cast<int64_t>(std::strtoll(std::string(text).c_str(), nullptr, 10)));
    case kFloat4:
    case kFloat8:
      return sqldriver::Value(std::strtod(std::string(text).c_str(), nullptr));
    case kBytea: {
      size_t n = 0;
      // The server sends bytea as escaped text. libpq allocates the decoded bytes, which are
      // copied before PQfreemem gives them back.
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(res, row, col)), &n);
      if (raw == nullptr) return errs::Unexpected(errs::New("pgdriver: invalid bytea value"));
      std::vector<uint8_t> out(raw, raw + n);
      PQfreemem(raw);
      return sqldriver::Value(std::move(out));
    }
    case kDate:
    case kTimestamp:
    case kTimestamptz: {
      // These have no counterpart as a point in time, so the caller gets the word as a string.
      if (text == "infinity" || text == "-infinity") return sqldriver::Value(std::string(text));
      auto t = ParseTimestamp(std::string(text), PQftype(res, col));
      if (!t) return errs::Unexpected(errs::Wrap("pgdriver: invalid time value", t.error()));
      return sqldriver::Value(*t);
    }
    default:
      // Types without a case of their own, such as numeric, keep the server's text and with it
      // their full precision.
      return sqldriver::Value(std::string(text));
  }
}

// The passwords a connection string may hold, as written and as libpq reads them.
std::vector<std::string> Secrets(const std::string& name) {
  // Three searches, because a string that libpq cannot parse may still hold a password. The list
  // may contain duplicates but no empty string.
  std::vector<std::string> out;
  // Returns null for an invalid string. The values come with quotes and percent escapes resolved,
  // so they can differ from the text as written, which the searches below pick up.
  if (PQconninfoOption* opts = PQconninfoParse(name.c_str(), nullptr)) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; o++) {
      if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') out.emplace_back(o->val);
    }
    PQconninfoFree(opts);
  }
  // URL user information, even when the rest does not parse.
  if (size_t scheme = name.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    // The host part ends at the first of these characters. The last '@' before it ends the user
    // information, so in "u:p@q@h" the password is "p@q".
    size_t end = name.find_first_of("/?#", start);
    size_t at = name.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
      size_t colon = name.find(':', start);
      if (colon != std::string::npos && colon < at && colon + 1 < at) out.push_back(name.substr(colon + 1, at - colon - 1));
    }
  }
  // "password=..." in a key=value list or a URL query.
  for (size_t at = name.find("password="); at != std::string::npos; at = name.find("password=", at + 1)) {
    // 9 is the length of "password=".
    size_t from = at + 9;
    size_t to = name.find_first_of(" &#", from);
    if (to == std::string::npos) to = name.size();
    std::string v = name.substr(from, to - from);
    // A quoted value is recorded without its quotes.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

// libpq's connection errors may quote pieces of the connection string; passwords never show.
std::string Scrub(std::string msg, const std::string& name) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  for (const std::string& secret : Secrets(name)) {
    // The search goes on behind the five characters just written, so a password that occurs within
    // the mask, such as "x", cannot be found there again without end. An empty one would match at
    // every position, which is why Secrets leaves those out.
    for (size_t at = msg.find(secret); at != std::string::npos; at = msg.find(secret, at + 5)) {
      msg.replace(at, secret.size(), "xxxxx");
    }
  }
  return msg;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

class ConnImpl;

class ResultImpl : public sqldriver::Result {
 public:
  explicit ResultImpl(int64_t affected) : affected_(affected) {}
  // PostgreSQL reports no insert id; a query with RETURNING gets one.
  errs::Result<int64_t> LastInsertId() override {
    return errs::Unexpected(errs::New("LastInsertId is not supported by this driver"));
  }
  errs::Result<int64_t> RowsAffected() override { return affected_; }

 private:
  int64_t affected_;
};

// Streams the rows of a statement that has already been sent. The column names come only with the
// first result, so Load reads that one ahead and keeps its row in pending_ for the first Next. The
// destructor closes, which uses the connection, so the rows have to go before it does.
class RowsImpl : public sqldriver::Rows {
 public:
  RowsImpl(ConnImpl* conn, context::Context ctx) : conn_(conn), ctx_(std::move(ctx)) {}
  ~RowsImpl() override { (void)Close(); }
  // May wait for the server. If loading fails the list is empty, and the error is reported by the
  // following Next.
  std::vector<std::string> Columns() override {
    Load();
    return columns_;
  }
  errs::Error Next(std::vector<sqldriver::Value>& dest) override;
  errs::Error Close() override;

 private:
  void Load();
  errs::Error Fill(const PGresult* res, std::vector<sqldriver::Value>& dest);

  ConnImpl* conn_;
  context::Context ctx_;
  bool loaded_ = false;
  bool done_ = false;     // the row results have ended
  bool closed_ = false;
  ResultPtr pending_;     // the first row, read to learn the columns
  errs::Error err_;       // a failure met while loading
  std::vector<std::string> columns_;
};

// One server session, owning the libpq connection and the eventfd. Once Broken has set bad_
// nothing clears it: Send, Next and PrepareContext then answer ErrBadConn, and IsValid is false.
class ConnImpl : public Conn,
                 public sqldriver::ConnBeginTx,
                 public sqldriver::ConnPrepareContext,
                 public sqldriver::ExecerContext,
                 public sqldriver::QueryerContext,
                 public sqldriver::Pinger,
                 public sqldriver::NamedValueChecker,
                 public sqldriver::SessionResetter,
                 public sqldriver::Validator {
 public:
  ConnImpl(PGconn* pg, int wake) : pg_(pg), wake_(wake) {}
  ~ConnImpl() override { (void)Close(); }

  char TxStatus() const override {
    switch (PQtransactionStatus(pg_)) {
      case PQTRANS_INTRANS:
      // A statement still running counts as being in a transaction. After Close pg_ is null, for
      // which libpq reports an unknown status, and that gives 'I'.
      case PQTRANS_ACTIVE:
        return 'T';
      case PQTRANS_INERROR:
        return 'E';
      default:
        return 'I';
    }
  }
  errs::Result<std::unique_ptr<sqldriver::Stmt>> Prepare(std::string_view query) override {
    return PrepareContext(context::Background(), query);
  }
  errs::Result<std::unique_ptr<sqldriver::Stmt>> PrepareContext(const context::Context& ctx,
                                                                std::string_view query) override;
  // Resetting both members makes a second call, such as the destructor's, do nothing.
  errs::Error Close() override {
    if (pg_ != nullptr) PQfinish(pg_);
    if (wake_ >= 0) ::close(wake_);
    pg_ = nullptr;
    wake_ = -1;
    return errs::Error();
  }
  errs::Result<std::unique_ptr<sqldriver::Tx>> Begin() override { return BeginTx(context::Background(), {}); }
  errs::Result<std::unique_ptr<sqldriver::Tx>> BeginTx(const context::Context& ctx,
                                                       const sqldriver::TxOptions& opts) override;
  errs::Result<std::unique_ptr<sqldriver::Result>> ExecContext(const context::Context& ctx, std::string_view query,
                                                               const std::vector<sqldriver::NamedValue>& args) override {
    if (errs::Error err = Send(ctx, std::string(query), nullptr, args, false)) return errs::Unexpected(err);
    return Finish(ctx);
  }
  errs::Result<std::unique_ptr<sqldriver::Rows>> QueryContext(const context::Context& ctx, std::string_view query,
                                                              const std::vector<sqldriver::NamedValue>& args) override {
    // Returns once the query is sent, without waiting for the answer, so an error in the SQL shows
    // up in the first Next of the rows.
    if (errs::Error err = Send(ctx, std::string(query), nullptr, args, true)) return errs::Unexpected(err);
    return std::unique_ptr<sqldriver::Rows>(new RowsImpl(this, ctx));
  }
  errs::Error Ping(const context::Context& ctx) override {
    // A text with only a comment runs nothing but still needs an answer from the server, which
    // shows that the connection works.
    auto r = ExecContext(ctx, "-- ping", {});
    return r ? errs::Error() : r.error();
  }
  errs::Error CheckNamedValue(sqldriver::NamedValue&) override { return errs::Error(); }
  // Sends nothing to the server, so settings made with SET stay in force for the next user of the
  // connection.
  errs::Error ResetSession(const context::Context&) override {
    return IsValid() ? errs::Error() : sqldriver::ErrBadConn();
  }
  bool IsValid() override { return pg_ != nullptr && !bad_ && PQstatus(pg_) == CONNECTION_OK; }

  // Sends a query (or runs the prepared statement `prepared`); rows come one at a time.
  errs::Error Send(const context::Context& ctx, const std::string& query, const std::string* prepared,
                   const std::vector<sqldriver::NamedValue>& args, bool single_row);
  // The next result, waiting under ctx; nullptr when the results have ended.
  errs::Result<ResultPtr> Next(const context::Context& ctx);
  // Reads every result of the statement; the first failure is the error.
  errs::Result<std::unique_ptr<sqldriver::Result>> Finish(const context::Context& ctx);
  // Drops what is left of the current statement's results.
  errs::Error Drain();
  // Numbers are not reused within a connection, so a new statement's name cannot meet one that
  // still exists on the server.
  int NextStatementNumber() { return ++statements_; }

 private:
  errs::Error Wait(const context::Context& ctx, short events);
  errs::Error Broken(std::string_view what) {
    bad_ = true;
    return ConnError(pg_, what);
  }

  PGconn* pg_;
  int wake_;  // eventfd the context's end writes to
  bool bad_ = false;
  int statements_ = 0;
};

// A statement prepared on the server and known by its name. It has no destructor that releases it
// there, so the caller has to call Close.
class StmtImpl : public sqldriver::Stmt, public sqldriver::StmtExecContext, public sqldriver::StmtQueryContext {
 public:
  StmtImpl(ConnImpl* conn, std::string name, int inputs) : conn_(conn), name_(std::move(name)), inputs_(inputs) {}
  errs::Error Close() override {
    if (closed_) return errs::Error();
    // Set before the request, so a DEALLOCATE that fails is not tried again.
    closed_ = true;
    auto r = conn_->ExecContext(context::Background(), "DEALLOCATE " + name_, {});
    return r ? errs::Error() : r.error();
  }
  int NumInput() override { return inputs_; }
  errs::Result<std::unique_ptr<sqldriver::Result>> Exec(const std::vector<sqldriver::Value>& args) override {
    return ExecContext(context::Background(), sqldriver::ToNamedValues(args));
  }
  errs::Result<std::unique_ptr<sqldriver::Rows>> Query(const std::vector<sqldriver::Value>& args) override {
    return QueryContext(context::Background(), sqldriver::ToNamedValues(args));
  }
  errs::Result<std::unique_ptr<sqldriver::Result>> ExecContext(const context::Context& ctx,
                                                               const std::vector<sqldriver::NamedValue>& args) override {
    // With a name given, Send ignores the query text.
    if (errs::Error err = conn_->Send(ctx, "", &name_, args, false)) return errs::Unexpected(err);
    return conn_->Finish(ctx);
  }
  errs::Result<std::unique_ptr<sqldriver::Rows>> QueryContext(const context::Context& ctx,
                                                              const std::vector<sqldriver::NamedValue>& args) override {
    if (errs::Error err = conn_->Send(ctx, "", &name_, args, true)) return errs::Unexpected(err);
    return std::unique_ptr<sqldriver::Rows>(new RowsImpl(conn_, ctx));
  }

 private:
  ConnImpl* conn_;
  std::string name_;
  int inputs_;
  bool closed_ = false;
};

// Commit and Rollback each take conn_ away before they talk to the server, so the first of them
// ends the object's use even when it fails. Destroying it does neither, and one of them must be
// called.
class TxImpl : public sqldriver::Tx {
 public:
  explicit TxImpl(ConnImpl* conn) : conn_(conn) {}
  errs::Error Commit() override {
    if (conn_ == nullptr) return errs::New("sql: transaction has already been committed or rolled back");
    ConnImpl* c = std::exchange(conn_, nullptr);
    // Has to be read before COMMIT, after which the status is 'I' in both cases.
    bool failed = c->TxStatus() == 'E';
    // Uses the background context so that the end of the caller's context cannot interrupt the
    // statement that ends the transaction.
    auto r = c->ExecContext(context::Background(), "COMMIT", {});
    if (!r) return r.error();
    // The server ends a failed transaction with a rollback and says nothing.
    if (failed) return errs::New("commit unexpectedly resulted in rollback");
    return errs::Error();
  }
  errs::Error Rollback() override {
    if (conn_ == nullptr) return errs::New("sql: transaction has already been committed or rolled back");
    auto r = std::exchange(conn_, nullptr)->ExecContext(context::Background(), "ROLLBACK", {});
    return r ? errs::Error() : r.error();
  }

 private:
  ConnImpl* conn_;
};

// Blocks until the socket is ready for `events` or the context ends, and returns an error in the
// second case. Success only means that it is worth asking libpq again, so callers loop.
errs::Error ConnImpl::Wait(const context::Context& ctx, short events) {
  int sock = PQsocket(pg_);
  if (sock < 0) return Broken("pgdriver");
  context::Registration reg = ctx.OnDone([fd = wake_] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  // There is no timeout: the socket and the eventfd are all that end this wait, apart from a
  // failing poll.
  pollfd fds[2] = {{sock, events, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return sqldriver::ErrnoError("poll", errno);
    break;
  }
  reg.Stop();
  if (fds[1].revents != 0) {
    uint64_t n = 0;
    (void)!::read(wake_, &n, sizeof n);
    // Reading has set the eventfd's counter back to zero. A wake-up left from an earlier context
    // finds no error here, and the caller checks libpq and waits again.
    return ctx.Err() ? ctx.Err() : errs::Error();
  }
  return errs::Error();
}

errs::Error ConnImpl::Send(const context::Context& ctx, const std::string& query, const std::string* prepared,
                           const std::vector<sqldriver::NamedValue>& args, bool single_row) {
  if (pg_ == nullptr || bad_) return sqldriver::ErrBadConn();
  if (errs::Error err = ctx.Err()) return err;
  // `values` owns the texts that `ptrs` refers to. It gets its full size now because growing it
  // later would move the strings and leave those pointers dangling.
  std::vector<std::string> values(args.size());
  std::vector<const char*> ptrs(args.size());
  std::vector<int> lengths(args.size()), formats(args.size());
  for (size_t i = 0; i < args.size(); i++) {
    bool is_null = false, binary = false;
    values[i] = TextParam(args[i].value, &is_null, &binary);
    // A null pointer is libpq's way to pass NULL. The length matters for binary parameters only,
    // where zero bytes may occur.
    ptrs[i] = is_null ? nullptr : values[i].c_str();
    lengths[i] = static_cast<int>(values[i].size());
    formats[i] = binary ? 1 : 0;
  }
  int ok;
  if (prepared != nullptr) {
    ok = PQsendQueryPrepared(pg_, prepared->c_str(), static_cast<int>(args.size()), ptrs.data(), lengths.data(),
                             formats.data(), 0);
  } else if (args.empty()) {
    ok = PQsendQuery(pg_, query.c_str());  // several statements may share one text
  } else {
    // The null type list lets the server work out the parameter types, and the last 0 asks for
    // results as text, which Decode relies on.
    ok = PQsendQueryParams(pg_, query.c_str(), static_cast<int>(args.size()), nullptr, ptrs.data(), lengths.data(),
                           formats.data(), 0);
  }
  if (!ok) return Broken("pgdriver: send");
  // Takes effect only right after the send, before the first result is fetched.
  if (single_row) PQsetSingleRowMode(pg_);
  for (;;) {
    int rc = PQflush(pg_);
    if (rc == 0) return errs::Error();
    if (rc < 0) return Broken("pgdriver: send");
    // Waits for input as well: a server that is itself blocked on sending to us would stop
    // reading, and then neither side would move on. PQconsumeInput below takes in what has
    // arrived.
    if (errs::Error err = Wait(ctx, POLLOUT | POLLIN)) {
      (void)Drain();
      return err;
    }
    if (!PQconsumeInput(pg_)) return Broken("pgdriver: receive");
  }
}

errs::Result<ResultPtr> ConnImpl::Next(const context::Context& ctx) {
  if (pg_ == nullptr || bad_) return errs::Unexpected(sqldriver::ErrBadConn());
  // While this is true PQgetResult would block where the context could not interrupt it.
  while (PQisBusy(pg_)) {
    if (errs::Error err = Wait(ctx, POLLIN)) {
      // Ask the server to stop, then read what it still sends so the connection stays usable.
      if (PGcancel* cancel = PQgetCancel(pg_)) {
        // PQcancel delivers the request over a connection of its own. It would put the reason of a
        // failure in `buf`, which is not used, as the remaining results are read in either case.
        char buf[256];
        (void)PQcancel(cancel, buf, sizeof buf);
        PQfreeCancel(cancel);
      }
      (void)Drain();
      // The caller gets the context's error, not the server's report of the cancelled query, which
      // Drain has read and dropped.
      return errs::Unexpected(err);
    }
    if (!PQconsumeInput(pg_)) return errs::Unexpected(Broken("pgdriver: receive"));
  }
  ResultPtr res(PQgetResult(pg_));
  // PQgetResult also returns null once the connection is lost, so the status tells that from the
  // normal end of a statement.
  if (!res && PQstatus(pg_) == CONNECTION_BAD) return errs::Unexpected(Broken("pgdriver: receive"));
  return res;
}

// Ignores errors reported inside the results and returns only those of the connection. It does not
// cancel, so dropping a large query early still reads all its remaining rows. With nothing
// outstanding it returns at once.
errs::Error ConnImpl::Drain() {
  for (;;) {
    auto r = Next(context::Background());
    if (!r) return r.error();
    if (!*r) return errs::Error();
  }
}

errs::Result<std::unique_ptr<sqldriver::Result>> ConnImpl::Finish(const context::Context& ctx) {
  errs::Error first;
  int64_t affected = 0;
  for (;;) {
    auto r = Next(ctx);
    if (!r) return errs::Unexpected(r.error());
    if (!*r) break;
    ExecStatusType st = PQresultStatus(r->get());
    if (st == PGRES_FATAL_ERROR) {
      // Keeps reading after an error, because the connection is free for the next statement only
      // after the null result.
      if (!first) first = ResultError(r->get());
    } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // COPY is not offered; the server's copy state would stall the connection.
      return errs::Unexpected(Broken("pgdriver: COPY is not supported"));
    } else {
      // The last result wins when one text holds several statements. PQcmdTuples gives "" for a
      // command without a row count, which strtoll reads as 0.
      affected = std::strtoll(PQcmdTuples(r->get()), nullptr, 10);
    }
  }
  if (first) return errs::Unexpected(first);
  return std::unique_ptr<sqldriver::Result>(new ResultImpl(affected));
}

// Takes two round trips: one to prepare the statement, one to ask the server how many parameters
// it has, which NumInput reports.
errs::Result<std::unique_ptr<sqldriver::Stmt>> ConnImpl::PrepareContext(const context::Context& ctx,
                                                                        std::string_view query) {
  if (pg_ == nullptr || bad_) return errs::Unexpected(sqldriver::ErrBadConn());
  if (errs::Error err = ctx.Err()) return errs::Unexpected(err);
  std::string name = fmt::format("quarn_stmt_{}", NextStatementNumber());
  std::string text(query);
  if (!PQsendPrepare(pg_, name.c_str(), text.c_str(), 0, nullptr)) return errs::Unexpected(Broken("pgdriver: send"));
  // Reads the answer to its end, without which the describe request below could not be sent.
  if (auto r = Finish(ctx); !r) return errs::Unexpected(r.error());
  if (!PQsendDescribePrepared(pg_, name.c_str())) return errs::Unexpected(Broken("pgdriver: send"));
  int inputs = -1;
  for (;;) {
    auto r = Next(ctx);
    if (!r) return errs::Unexpected(r.error());
    if (!*r) break;
    if (PQresultStatus(r->get()) == PGRES_FATAL_ERROR) return errs::Unexpected(ResultError(r->get()));
    inputs = PQnparams(r->get());
  }
  return std::unique_ptr<sqldriver::Stmt>(new StmtImpl(this, std::move(name), inputs));
}

errs::Result<std::unique_ptr<sqldriver::Tx>> ConnImpl::BeginTx(const context::Context& ctx,
                                                               const sqldriver::TxOptions& opts) {
  std::string sql = "BEGIN";
  switch (opts.isolation) {
    case sqldriver::IsolationLevel::Default: break;
    case sqldriver::IsolationLevel::ReadUncommitted: sql += " ISOLATION LEVEL READ UNCOMMITTED"; break;
    case sqldriver::IsolationLevel::ReadCommitted: sql += " ISOLATION LEVEL READ COMMITTED"; break;
    case sqldriver::IsolationLevel::RepeatableRead:
    // PostgreSQL's REPEATABLE READ works on a snapshot, so both levels map to it.
    case sqldriver::IsolationLevel::Snapshot: sql += " ISOLATION LEVEL REPEATABLE READ"; break;
    case sqldriver::IsolationLevel::Serializable: sql += " ISOLATION LEVEL SERIALIZABLE"; break;
    // Refused before anything is sent, so no transaction is left open.
    default: return errs::Unexpected(errs::New("pgdriver: unsupported isolation level"));
  }
  if (opts.read_only) sql += " READ ONLY";
  // The context governs BEGIN alone; its end later on does not roll the transaction back.
  auto r = ExecContext(ctx, sql, {});
  if (!r) return errs::Unexpected(r.error());
  return std::unique_ptr<sqldriver::Tx>(new TxImpl(this));
}

void RowsImpl::Load() {
  if (loaded_) return;
  // Set first, so that a failed load is not repeated and does not take another result from the
  // connection.
  loaded_ = true;
  auto r = conn_->Next(ctx_);
  if (!r) {
    err_ = r.error();
    done_ = true;
    return;
  }
  if (!*r) {
    done_ = true;
    return;
  }
  PGresult* res = r->get();
  switch (PQresultStatus(res)) {
    // In single-row mode each row is a result of its own with status SINGLE_TUPLE, and TUPLES_OK
    // without rows follows the last. A query that finds nothing starts with TUPLES_OK, which still
    // names the columns.
    case PGRES_SINGLE_TUPLE:
    case PGRES_TUPLES_OK:
      for (int i = 0; i < PQnfields(res); i++) columns_.emplace_back(PQfname(res, i));
      if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
        pending_ = std::move(*r);
      } else {
        done_ = true;
      }
      break;
    case PGRES_FATAL_ERROR:
      err_ = ResultError(res);
      done_ = true;
      break;
    default:
      done_ = true;  // a statement without rows
  }
}

// Reads row 0, as each result holds just one. `dest` is not resized: if it is shorter than the
// row, the remaining columns are left out, so callers size it by Columns().
errs::Error RowsImpl::Fill(const PGresult* res, std::vector<sqldriver::Value>& dest) {
  for (int i = 0; i < PQnfields(res) && static_cast<size_t>(i) < dest.size(); i++) {
    auto v = Decode(res, 0, i);
    if (!v) return v.error();
    dest[i] = std::move(*v);
  }
  return errs::Error();
}

errs::Error RowsImpl::Next(std::vector<sqldriver::Value>& dest) {
  if (closed_) return errs::Eof();
  Load();
  // Hands the loading error out once; done_ is already set, so the call after it returns Eof.
  if (err_) return std::exchange(err_, errs::Error());
  if (pending_) {
    ResultPtr row = std::move(pending_);
    return Fill(row.get(), dest);
  }
  if (done_) return errs::Eof();
  auto r = conn_->Next(ctx_);
  if (!r) {
    done_ = true;
    return r.error();
  }
  if (!*r) {
    done_ = true;
    return errs::Eof();
  }
  switch (PQresultStatus(r->get())) {
    case PGRES_SINGLE_TUPLE:
      return Fill(r->get(), dest);
    // A query can fail after some of its rows have been delivered.
    case PGRES_FATAL_ERROR:
      done_ = true;
      return ResultError(r->get());
    default:
      done_ = true;
      // The first statement's rows end here. Results of further statements in the same text are
      // not returned, and Close reads past them.
      return errs::Eof();
  }
}

errs::Error RowsImpl::Close() {
  if (closed_) return errs::Error();
  // Set before the drain, so the destructor's call after an explicit Close returns at once.
  closed_ = true;
  pending_.reset();
  if (!loaded_) {
    // Keeps a later Columns() from loading, which would take a result away from whatever statement
    // the connection runs by then.
    loaded_ = true;
  }
  return conn_->Drain();
}

class ConnectorImpl : public sqldriver::Connector {
 public:
  ConnectorImpl(std::string name, std::shared_ptr<sqldriver::Driver> driver)
      : name_(std::move(name)), driver_(std::move(driver)) {}

  // Connects step by step with PQconnectStart and PQconnectPoll, so the context can end the
  // attempt while it waits. Until `conn` exists each failing path must call PQfinish itself; from
  // then on ConnImpl frees both the connection and the eventfd.
  errs::Result<std::unique_ptr<sqldriver::Conn>> Connect(const context::Context& ctx) override {
    if (errs::Error err = ctx.Err()) return errs::Unexpected(err);
    PGconn* pg = PQconnectStart(name_.c_str());
    if (pg == nullptr) return errs::Unexpected(errs::New("pgdriver: out of memory"));
    if (PQstatus(pg) == CONNECTION_BAD) {
      errs::Error err = errs::Newf("failed to connect: {}", Scrub(PQerrorMessage(pg), name_));
      PQfinish(pg);
      return errs::Unexpected(err);
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      PQfinish(pg);
      return errs::Unexpected(sqldriver::ErrnoError("eventfd", errno));
    }
    auto conn = std::make_unique<ConnImpl>(pg, wake);
    // Until the server answers, a failure is one of reaching it: a network error.
    bool reached = false;
    // libpq asks callers to start as if the last step had returned PGRES_POLLING_WRITING.
    for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) {
        errs::Error err = errs::Newf("failed to connect: {}", Scrub(PQerrorMessage(pg), name_));
        if (!reached) err = errs::WithCause(err.Text(), net::NetError(err, false));
        return errs::Unexpected(err);
      }
      // The socket is fetched anew in each round, since libpq may open another one, for example
      // for the next host in the list.
      pollfd fds[2] = {{PQsocket(pg), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                       {wake, POLLIN, 0}};
      context::Registration reg = ctx.OnDone([wake] {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
      });
      int rc = ::poll(fds, 2, -1);
      reg.Stop();
      if (rc < 0 && errno != EINTR) return errs::Unexpected(sqldriver::ErrnoError("poll", errno));
      if (fds[1].revents != 0 || ctx.Done()) return errs::Unexpected(ctx.Err());
      ConnStatusType before = PQstatus(pg);
      st = PQconnectPoll(pg);
      // Judged by the state before the step. A refused connection fails while still in
      // CONNECTION_STARTED, so `reached` stays false and the error counts as a network error; a
      // rejected password fails in a later state and does not.
      if (before != CONNECTION_STARTED && before != CONNECTION_NEEDED) reached = true;
    }
    return std::unique_ptr<sqldriver::Conn>(std::move(conn));
  }
  std::shared_ptr<sqldriver::Driver> GetDriver() override { return driver_; }

 private:
  std::string name_;
  std::shared_ptr<sqldriver::Driver> driver_;
};

}  // namespace

// Neither parses the string nor connects, so a malformed one is reported by Connect.
// shared_from_this throws unless the Driver is held by a shared_ptr; the connector's share keeps
// it alive.
errs::Result<std::unique_ptr<sqldriver::Connector>> Driver::OpenConnector(std::string_view name) {
  return std::unique_ptr<sqldriver::Connector>(new ConnectorImpl(std::string(name), shared_from_this()));
}

// Connects under the background context, so the caller cannot interrupt it. The connection does
// not refer to the connector, which is gone on return.
errs::Result<std::unique_ptr<sqldriver::Conn>> Driver::Open(std::string_view name) {
  auto connector = OpenConnector(name);
  if (!connector) return errs::Unexpected(connector.error());
  return (*connector)->Connect(context::Background());
}

}  // namespace pgdriver
