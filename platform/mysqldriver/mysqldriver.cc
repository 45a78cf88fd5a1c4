/*
 * Implements the sqldriver connection interfaces on the MySQL C client library. ParseDSN turns a
 * data source name into a Config, NewConnector reads it into Options, and Connect opens and sets
 * up a session as a ConnImpl. Statements and transactions hold a plain pointer to that connection
 * and send their SQL through it, with arguments written into the text by Interpolate. Queries,
 * fetches and pings run inside Call, which ties them to a context and marks the connection bad
 * once it cannot be reused. Rows are streamed, so they must be closed before the connection runs
 * another statement.
 */
#include "platform/mysqldriver/mysqldriver.h"

#include <mysql.h>
#include <errmsg.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/net/neterr.h"
#include "platform/neturl/neturl.h"
#include "platform/timeutil/timeutil.h"

namespace mysqldriver {
namespace {

// The names under which WithMySQLError attaches the server's error number and SQL state to an
// error, and AsMySQLError finds them again.
constexpr std::string_view kNumberCode = "mysql";
constexpr std::string_view kStateCode = "mysql-sqlstate";

// How the library takes the settings of a data source name:
// - net, addr, user, passwd, dbname: mysql_real_connect (unix sockets by path);
// - charset: MYSQL_SET_CHARSET_NAME (default utf8mb4); collation: "SET NAMES <charset> COLLATE";
// - maxAllowedPacket: MYSQL_OPT_MAX_ALLOWED_PACKET;
// - multiStatements, clientFoundRows: the CLIENT_MULTI_STATEMENTS and CLIENT_FOUND_ROWS flags;
// - allowNativePasswords=false: MARIADB_OPT_RESTRICTED_AUTH without mysql_native_password;
// - timeout: MYSQL_OPT_CONNECT_TIMEOUT (also from the context's deadline), readTimeout and
//   writeTimeout: MYSQL_OPT_READ_TIMEOUT and MYSQL_OPT_WRITE_TIMEOUT, in whole seconds;
// - parseTime: DATE, DATETIME and TIMESTAMP columns come back as times instead of text;
// - checkConnLiveness: before a pooled connection is reused its socket is polled without
//   waiting; anything to read (end of file, a stray packet) means the connection is dropped.
// No equivalent:
// - interpolateParams: the library's server-side statements would need typed binding buffers
//   for every column, so arguments are always interpolated on the client, escaped with
//   mysql_real_escape_string in the connection's character set; "interpolateParams" is read
//   and has no further effect;
// - loc: times are UTC throughout, so only "UTC" (or "Local" on a UTC host) is accepted;
// - the Go-style logger: the driver logs nothing, every failure is returned.
struct Options {
  bool parse_time = false;
  bool multi_statements = false;
  bool client_found_rows = false;
  std::string charset = "utf8mb4";
  std::string collation;
  // Whole seconds; 0 sets no option, which leaves the library's own default.
  unsigned connect_timeout = 0, read_timeout = 0, write_timeout = 0;
  // Parameters that match no known setting, sent as assignments in a SET statement when a
  // connection opens.
  std::vector<std::pair<std::string, std::string>> session_vars;
};

// Accepts the spellings listed here and no others, so "yes" and "tRUE" fail. out is written on
// success alone.
bool ParseBool(std::string_view v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return *out = true, true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return *out = false, true;
  return false;
}

// Charsets, collations and variable names go into the SET statement unquoted, so a quote, space or
// comma in them would change the statement. The lambda takes an unsigned char because isalnum is
// undefined for negative values.
bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.'; });
}

errs::Result<unsigned> ParseSeconds(std::string_view name, std::string_view v) {
  auto d = timeutil::ParseDuration(v);
  if (!d || d->count() < 0) return errs::Unexpected(errs::Newf("invalid DSN: invalid {} duration", name));
  // Rounds nanoseconds up: 1.5s gives (1500000000 + 999999999) / 1000000000 = 2, and 1ms gives 1.
  // Rounding down would turn a short timeout into 0, which sets no timeout.
  return static_cast<unsigned>((d->count() + 999999999) / 1000000000);
}

// Sorts cfg.params into typed settings and takes a name it does not know as a session variable.
// The first bad value ends the reading with an error, so a caller never gets partly read options.
errs::Result<Options> ReadOptions(const Config& cfg) {
  Options o;
  for (const auto& [name, value] : cfg.params) {
    bool b = false;
    auto flag = [&](bool* field) -> errs::Error {
      if (!ParseBool(value, &b)) return errs::Newf("invalid DSN: invalid bool value for {}", name);
      *field = b;
      return errs::Error();
    };
    errs::Error err;
    if (name == "parseTime") {
      err = flag(&o.parse_time);
    } else if (name == "multiStatements") {
      err = flag(&o.multi_statements);
    } else if (name == "clientFoundRows") {
      err = flag(&o.client_found_rows);
    } else if (name == "interpolateParams") {
      // Checked like the other flags, so a misspelt value is still refused, and then dropped.
      bool ignored = false;
      err = flag(&ignored);
    } else if (name == "charset") {
      // A list means "the first the server knows"; the library takes one.
      o.charset = value.substr(0, value.find(','));
      if (!ValidName(o.charset)) err = errs::New("invalid DSN: invalid charset");
    } else if (name == "collation") {
      o.collation = value;
      if (!ValidName(value)) err = errs::New("invalid DSN: invalid collation");
    } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
      auto s = ParseSeconds(name, value);
      if (!s) return errs::Unexpected(s.error());
      (name == "timeout" ? o.connect_timeout : name == "readTimeout" ? o.read_timeout : o.write_timeout) = *s;
    } else {
      if (!ValidName(name)) return errs::Unexpected(errs::New("invalid DSN: invalid session variable name"));
      o.session_vars.emplace_back(name, value);
    }
    if (err) return errs::Unexpected(err);
  }
  return o;
}

// "a b/c" becomes "a+b%2Fc": the slash is 0x2F, so c >> 4 gives 2 and c & 15 gives F. Escaping the
// slash matters because ParseDSN splits at the last slash of the whole name.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Errors of the library. Server errors carry MySQLError; a lost or refused connection is a
// network error and a bad connection.
errs::Error LibError(MYSQL* db) {
  unsigned number = mysql_errno(db);
  std::string message = mysql_error(db);
  // Numbers in the client library's own range arise on this side of the connection; the others
  // come from the server and carry an SQL state.
  if (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) {
    errs::Error err = errs::Newf("mysql: {}", message);
    if (number == CR_CONNECTION_ERROR || number == CR_CONN_HOST_ERROR || number == CR_SERVER_GONE_ERROR ||
        number == CR_SERVER_LOST || number == CR_SERVER_LOST_EXTENDED) {
      // ErrBadConn is combined in so that Call can recognise the error and retire the connection,
      // while the text stays that of the library's message.
      return errs::WithCause(err.Text(), net::NetError(errs::Combine({err, sqldriver::ErrBadConn()}), false));
    }
    return err;
  }
  std::string state = mysql_sqlstate(db);
  // A duplicate key, for example, reads "Error 1062 (23000): " followed by the server's message.
  return WithMySQLError(errs::Newf("Error {} ({}): {}", number, state, message), static_cast<uint16_t>(number), state);
}

// A position of a "?" placeholder outside literals and comments.
std::vector<size_t> Placeholders(std::string_view q) {
  // "a=? AND b='?'" gives {2}, as the second mark is inside a literal. Two dashes open a comment
  // when whitespace follows, as in MySQL, so "5--3" stays an expression.
  std::vector<size_t> out;
  for (size_t i = 0; i < q.size(); i++) {
    char c = q[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A backslash escapes the next character in quoted text but not in a backtick name. A
      // doubled quote needs no case of its own: it ends one literal and starts another at once. An
      // unclosed literal runs to the end of the text.
      for (i++; i < q.size() && q[i] != c; i++) {
        if (q[i] == '\\' && c != '`') i++;
      }
    } else if (c == '#' || (c == '-' && i + 2 < q.size() && q[i + 1] == '-' && std::isspace((unsigned char)q[i + 2]))) {
      while (i < q.size() && q[i] != '\n') i++;
    } else if (c == '/' && i + 1 < q.size() && q[i + 1] == '*') {
      // end + 1 is the closing slash, which the loop's own step then passes. An unclosed comment
      // swallows the rest.
      size_t end = q.find("*/", i + 2);
      i = end == std::string_view::npos ? q.size() : end + 1;
    } else if (c == '?') {
      out.push_back(i);
    }
  }
  return out;
}

// Relies on the layout of the formatted time: the last character is the Z, and index 10 is the T,
// where a MySQL literal has a space.
std::string MySQLTime(const timeutil::Time& t) {
  std::string s = t.FormatRFC3339Nano();  // 2006-01-02T15:04:05.999999999Z
  s.pop_back();
  s[10] = ' ';
  return s;
}

errs::Result<timeutil::Time> ParseMySQLTime(std::string_view s) {
  // MySQL's zero date is no calendar date, so it maps to a default Time instead of a parse error.
  if (s.starts_with("0000-00-00")) return timeutil::Time();
  std::string rfc(s);
  // A DATE has 10 characters; with midnight added it has the 19 the length test asks for, so index
  // 10 exists when it is overwritten. "2024-01-02" ends as "2024-01-02T00:00:00Z".
  if (rfc.size() == 10) rfc += " 00:00:00";
  if (rfc.size() < 19) return errs::Unexpected(errs::New("mysql: invalid time value"));
  rfc[10] = 'T';
  rfc += 'Z';
  return timeutil::ParseRFC3339(rfc);
}

class ConnImpl;

class ResultImpl : public sqldriver::Result {
 public:
  ResultImpl(int64_t affected, int64_t insert_id) : affected_(affected), insert_id_(insert_id) {}
  errs::Result<int64_t> LastInsertId() override { return insert_id_; }
  errs::Result<int64_t> RowsAffected() override { return affected_; }

 private:
  int64_t affected_, insert_id_;
};

// Streams one result set from the connection that ran the query. conn_ is not owned, so the rows
// must be closed or destroyed before the ConnImpl is.
class RowsImpl : public sqldriver::Rows {
 public:
  RowsImpl(ConnImpl* conn, context::Context ctx, MYSQL_RES* res, bool parse_time);
  ~RowsImpl() override { (void)Close(); }
  std::vector<std::string> Columns() override { return columns_; }
  errs::Error Next(std::vector<sqldriver::Value>& dest) override;
  errs::Error Close() override;

 private:
  ConnImpl* conn_;
  MYSQL_RES* res_;
  bool parse_time_;
  context::Context ctx_;  // the query's: reading its rows wakes when it ends
  std::vector<std::string> columns_;
  // Shallow copies: the pointers inside them belong to res_ and end with it. Next uses just the
  // type and charsetnr, which decide how a value is converted.
  std::vector<MYSQL_FIELD> fields_;
};

// Owns db_ and closes it once. bad_ goes from false to true and never back; from then on new work
// is answered with ErrBadConn and IsValid is false. There is no lock here, so a connection, with
// its statements, rows and transactions, is for one thread at a time.
class ConnImpl : public sqldriver::Conn,
                 public sqldriver::ConnBeginTx,
                 public sqldriver::ConnPrepareContext,
                 public sqldriver::ExecerContext,
                 public sqldriver::QueryerContext,
                 public sqldriver::Pinger,
                 public sqldriver::NamedValueChecker,
                 public sqldriver::SessionResetter,
                 public sqldriver::Validator {
 public:
  ConnImpl(MYSQL* db, Options opts, bool check_liveness)
      : db_(db), opts_(std::move(opts)), check_liveness_(check_liveness) {}
  ~ConnImpl() override { (void)Close(); }

  errs::Result<std::unique_ptr<sqldriver::Stmt>> Prepare(std::string_view query) override;
  errs::Result<std::unique_ptr<sqldriver::Stmt>> PrepareContext(const context::Context& ctx,
                                                                std::string_view query) override {
    if (errs::Error err = ctx.Err()) return errs::Unexpected(err);
    return Prepare(query);
  }
  errs::Error Close() override {
    if (db_ != nullptr) mysql_close(db_);
    // Cleared so that the destructor, which calls Close again, does not close the handle twice.
    db_ = nullptr;
    return errs::Error();
  }
  errs::Result<std::unique_ptr<sqldriver::Tx>> Begin() override { return BeginTx(context::Background(), {}); }
  errs::Result<std::unique_ptr<sqldriver::Tx>> BeginTx(const context::Context& ctx,
                                                       const sqldriver::TxOptions& opts) override;
  errs::Result<std::unique_ptr<sqldriver::Result>> ExecContext(const context::Context& ctx, std::string_view query,
                                                               const std::vector<sqldriver::NamedValue>& args) override;
  errs::Result<std::unique_ptr<sqldriver::Rows>> QueryContext(const context::Context& ctx, std::string_view query,
                                                              const std::vector<sqldriver::NamedValue>& args) override;
  errs::Error Ping(const context::Context& ctx) override {
    return Call(ctx, [&] { return mysql_ping(db_) == 0 ? errs::Error() : LibError(db_); });
  }
  // Accepts any value unchanged; turning it into SQL is left to Interpolate.
  errs::Error CheckNamedValue(sqldriver::NamedValue&) override { return errs::Error(); }
  errs::Error ResetSession(const context::Context&) override {
    if (bad_ || db_ == nullptr) return sqldriver::ErrBadConn();
    if (check_liveness_) {
      // An idle session has nothing to read, since the server normally speaks when asked. The
      // timeout of 0 makes poll return at once: 0 means quiet, and any other result, even a failed
      // poll, drops the connection.
      pollfd p{mysql_get_socket(db_), POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) {
        bad_ = true;
        return sqldriver::ErrBadConn();
      }
    }
    return errs::Error();
  }
  bool IsValid() override { return !bad_ && db_ != nullptr; }

  // Runs one blocking library call; a context that ends meanwhile shuts the socket down.
  template <class Fn>
  errs::Error Call(const context::Context& ctx, Fn&& fn) {
    if (db_ == nullptr || bad_) return sqldriver::ErrBadConn();
    // A context that has already ended returns here without marking the connection bad, as nothing
    // has been sent yet.
    if (errs::Error err = ctx.Err()) return err;
    int fd = mysql_get_socket(db_);
    errs::Error err;
    {
      // Shutdown wakes a read or write blocked inside fn but leaves the descriptor open, so the
      // library still owns it and closes it in mysql_close.
      context::Registration reg = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
      err = fn();
    }
    // Tested even when fn succeeded: the callback may have shut the socket down just after the
    // last byte came, and the session could not be used again. The caller gets the context's
    // error, not the connection error that the shutdown caused.
    if (ctx.Done()) {
      bad_ = true;
      return ctx.Err();
    }
    if (err && errs::Is(err, sqldriver::ErrBadConn())) bad_ = true;
    return err;
  }

  errs::Result<std::string> Interpolate(std::string_view query, const std::vector<sqldriver::NamedValue>& args);
  errs::Result<std::unique_ptr<sqldriver::Result>> ExecText(const context::Context& ctx, const std::string& text);
  errs::Error DrainResults();
  MYSQL* db() { return db_; }
  const Options& opts() const { return opts_; }
  void MarkBad() { bad_ = true; }

 private:
  MYSQL* db_;
  Options opts_;
  bool check_liveness_;
  bool bad_ = false;
};

// Keeps the text and its number of placeholders. Nothing is prepared on the server, so an
// execution interpolates and sends the whole statement, and a syntax error shows up then. inputs_
// is computed from the member query_, which must therefore stay declared before it.
class StmtImpl : public sqldriver::Stmt, public sqldriver::StmtExecContext, public sqldriver::StmtQueryContext {
 public:
  StmtImpl(ConnImpl* conn, std::string query)
      : conn_(conn), query_(std::move(query)), inputs_(static_cast<int>(Placeholders(query_).size())) {}
  errs::Error Close() override { return errs::Error(); }
  int NumInput() override { return inputs_; }
  errs::Result<std::unique_ptr<sqldriver::Result>> Exec(const std::vector<sqldriver::Value>& args) override {
    return ExecContext(context::Background(), sqldriver::ToNamedValues(args));
  }
  errs::Result<std::unique_ptr<sqldriver::Rows>> Query(const std::vector<sqldriver::Value>& args) override {
    return QueryContext(context::Background(), sqldriver::ToNamedValues(args));
  }
  errs::Result<std::unique_ptr<sqldriver::Result>> ExecContext(const context::Context& ctx,
                                                               const std::vector<sqldriver::NamedValue>& args) override {
    return conn_->ExecContext(ctx, query_, args);
  }
  errs::Result<std::unique_ptr<sqldriver::Rows>> QueryContext(const context::Context& ctx,
                                                              const std::vector<sqldriver::NamedValue>& args) override {
    return conn_->QueryContext(ctx, query_, args);
  }

 private:
  ConnImpl* conn_;
  std::string query_;
  int inputs_;
};

class TxImpl : public sqldriver::Tx {
 public:
  explicit TxImpl(ConnImpl* conn) : conn_(conn) {}
  errs::Error Commit() override { return End("COMMIT"); }
  errs::Error Rollback() override { return End("ROLLBACK"); }

 private:
  errs::Error End(const std::string& sql) {
    if (conn_ == nullptr) return errs::New("sql: transaction has already been committed or rolled back");
    // conn_ is cleared before the statement is sent, so a second Commit or Rollback gets the error
    // above even if the first one failed. With the background context, the end of the context
    // given to BeginTx does not stop the statement.
    ConnImpl* c = std::exchange(conn_, nullptr);
    auto r = c->ExecText(context::Background(), sql);
    return r ? errs::Error() : r.error();
  }
  ConnImpl* conn_;
};

RowsImpl::RowsImpl(ConnImpl* conn, context::Context ctx, MYSQL_RES* res, bool parse_time)
    : conn_(conn), res_(res), parse_time_(parse_time), ctx_(std::move(ctx)) {
  unsigned n = mysql_num_fields(res_);
  MYSQL_FIELD* f = mysql_fetch_fields(res_);
  for (unsigned i = 0; i < n; i++) {
    columns_.emplace_back(f[i].name, f[i].name_length);
    fields_.push_back(f[i]);
  }
}

errs::Error RowsImpl::Next(std::vector<sqldriver::Value>& dest) {
  if (res_ == nullptr) return errs::Eof();
  MYSQL_ROW row = nullptr;
  errs::Error err = conn_->Call(ctx_, [&] {
    // mysql_fetch_row returns null both at the end and on failure; mysql_errno tells the two
    // apart. A row points into the library's memory, which the next fetch may reuse, hence the
    // copies made below.
    row = mysql_fetch_row(res_);
    return row == nullptr && mysql_errno(conn_->db()) != 0 ? LibError(conn_->db()) : errs::Error();
  });
  if (err) return err;
  if (row == nullptr) return errs::Eof();
  // The lengths are needed because a value may contain zero bytes; they belong to the row just
  // fetched.
  unsigned long* lengths = mysql_fetch_lengths(res_);
  for (size_t i = 0; i < fields_.size() && i < dest.size(); i++) {
    if (row[i] == nullptr) {
      dest[i] = std::monostate();
      continue;
    }
    std::string_view text(row[i], lengths[i]);
    const MYSQL_FIELD& f = fields_[i];
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR: {
        // strtoll sets errno but never clears it, so an older ERANGE would be taken for this
        // value's. 9223372036854775807 still fits; 18446744073709551615 does not and is handed
        // over as text.
        errno = 0;
        char* end = nullptr;
        std::string s(text);
        long long v = std::strtoll(s.c_str(), &end, 10);
        if (errno == ERANGE) {
          dest[i] = s;  // an unsigned value past the signed range
        } else {
          dest[i] = static_cast<int64_t>(v);
        }
        break;
      }
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        dest[i] = std::strtod(std::string(text).c_str(), nullptr);
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        if (parse_time_) {
          auto t = ParseMySQLTime(text);
          if (!t) return t.error();
          dest[i] = *t;
        } else {
          dest[i] = std::string(text);
        }
        break;
      default:
        if (f.charsetnr == 63) {  // binary
          dest[i] = std::vector<uint8_t>(text.begin(), text.end());
        } else {
          dest[i] = std::string(text);
        }
    }
  }
  return errs::Error();
}

errs::Error RowsImpl::Close() {
  if (res_ == nullptr) return errs::Error();
  // Freeing reads what is left of the result; the following results go too.
  errs::Error err = conn_->Call(context::Background(), [&] {
    mysql_free_result(res_);
    return errs::Error();
  });
  // On success the callback has already freed the result. With a bad connection Call returns
  // before running it, so the result is freed in the other branch, and there is nothing left to
  // drain.
  if (!err) {
    err = conn_->DrainResults();
  } else {
    mysql_free_result(res_);
  }
  res_ = nullptr;
  return err;
}

// Reads past the results that follow the current one, as a text of several statements produces
// them. Until they are consumed the library refuses the next query as out of sync. The first error
// is kept and returned.
errs::Error ConnImpl::DrainResults() {
  return Call(context::Background(), [&]() -> errs::Error {
    errs::Error first;
    while (mysql_more_results(db_)) {
      // 0 means another result is ready, -1 that there is none, and a positive number an error.
      int rc = mysql_next_result(db_);
      if (rc > 0) {
        errs::Error e = LibError(db_);
        if (!first) first = e;
        // Nothing more can arrive on a lost connection, so the loop ends here; after other errors
        // it asks for the next result.
        if (errs::Is(e, sqldriver::ErrBadConn())) return first;
        continue;
      }
      if (rc < 0) break;
      if (MYSQL_RES* r = mysql_store_result(db_)) mysql_free_result(r);
    }
    return first;
  });
}

// "a=? AND b=?" has marks at 2 and 10; with 7 and x'y it becomes a=7 AND b='x\'y'. Arguments are
// matched by position, and their text is not scanned again, so a '?' inside one stays text. Needs
// an open db_, since escaping depends on the connection's character set.
errs::Result<std::string> ConnImpl::Interpolate(std::string_view query, const std::vector<sqldriver::NamedValue>& args) {
  // Without arguments the text is sent as written and its placeholders are not counted.
  if (args.empty()) return std::string(query);
  std::vector<size_t> marks = Placeholders(query);
  if (marks.size() != args.size()) {
    return errs::Unexpected(errs::Newf("sql: expected {} arguments, got {}", marks.size(), args.size()));
  }
  std::string out;
  size_t from = 0;
  auto quoted = [&](std::string_view raw, bool binary) {
    // Escaping can turn a byte into two, and the library adds a terminating zero, so 3 bytes need
    // room for 7. resize then cuts the buffer to the escaped length.
    std::string buf(raw.size() * 2 + 1, '\0');
    unsigned long n = mysql_real_escape_string(db_, buf.data(), raw.data(), raw.size());
    buf.resize(n);
    // The _binary prefix keeps the server from reading the bytes as text in the connection's
    // character set.
    out += binary ? "_binary'" : "'";
    out += buf;
    out += '\'';
  };
  for (size_t i = 0; i < marks.size(); i++) {
    out.append(query.substr(from, marks[i] - from));
    from = marks[i] + 1;
    const sqldriver::Value& v = args[i].value;
    if (std::holds_alternative<std::monostate>(v)) {
      out += "NULL";
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      out += std::to_string(*n);
    } else if (auto* d = std::get_if<double>(&v)) {
      // MySQL has no literal for infinity or NaN; formatted, they would read as names. For finite
      // values fmt writes the shortest digits that give the same double back.
      if (!std::isfinite(*d)) return errs::Unexpected(errs::New("sql: cannot send a non-finite float"));
      out += fmt::format("{}", *d);
    } else if (auto* b = std::get_if<bool>(&v)) {
      out += *b ? "1" : "0";
    } else if (auto* bytes = std::get_if<std::vector<uint8_t>>(&v)) {
      quoted(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), true);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      quoted(*s, false);
    } else if (auto* t = std::get_if<timeutil::Time>(&v)) {
      out += '\'' + MySQLTime(*t) + '\'';
    } else if (auto* ns = std::get_if<sqlvalue::NullString>(&v)) {
      if (ns->valid) {
        quoted(ns->value, false);
      } else {
        out += "NULL";
      }
    }
  }
  out.append(query.substr(from));
  return out;
}

// Sends text and consumes its results up to the end or the first error, so that after success the
// connection is ready for another statement. With several statements the counts come from the last
// one that returned no result set, as it overwrites the earlier ones.
errs::Result<std::unique_ptr<sqldriver::Result>> ConnImpl::ExecText(const context::Context& ctx,
                                                                    const std::string& text) {
  int64_t affected = 0, insert_id = 0;
  errs::Error err = Call(ctx, [&]() -> errs::Error {
    if (mysql_real_query(db_, text.data(), text.size()) != 0) return LibError(db_);
    for (;;) {
      // A null result means either a statement without a result set or a failure. A non-zero field
      // count shows that columns were due, which makes it a failure.
      if (MYSQL_RES* r = mysql_store_result(db_)) {
        mysql_free_result(r);
      } else if (mysql_field_count(db_) != 0) {
        return LibError(db_);
      } else {
        affected = static_cast<int64_t>(mysql_affected_rows(db_));
        insert_id = static_cast<int64_t>(mysql_insert_id(db_));
      }
      int rc = mysql_next_result(db_);
      if (rc < 0) return errs::Error();
      if (rc > 0) return LibError(db_);
    }
  });
  if (err) return errs::Unexpected(err);
  return std::unique_ptr<sqldriver::Result>(new ResultImpl(affected, insert_id));
}

errs::Result<std::unique_ptr<sqldriver::Result>> ConnImpl::ExecContext(const context::Context& ctx,
                                                                       std::string_view query,
                                                                       const std::vector<sqldriver::NamedValue>& args) {
  if (db_ == nullptr || bad_) return errs::Unexpected(sqldriver::ErrBadConn());
  auto text = Interpolate(query, args);
  if (!text) return errs::Unexpected(text.error());
  return ExecText(ctx, *text);
}

errs::Result<std::unique_ptr<sqldriver::Rows>> ConnImpl::QueryContext(const context::Context& ctx,
                                                                      std::string_view query,
                                                                      const std::vector<sqldriver::NamedValue>& args) {
  // Tested before Interpolate, which already uses db_ for escaping, and not left to Call.
  if (db_ == nullptr || bad_) return errs::Unexpected(sqldriver::ErrBadConn());
  auto text = Interpolate(query, args);
  if (!text) return errs::Unexpected(text.error());
  MYSQL_RES* res = nullptr;
  errs::Error err = Call(ctx, [&]() -> errs::Error {
    if (mysql_real_query(db_, text->data(), text->size()) != 0) return LibError(db_);
    // mysql_use_result leaves the rows on the connection for Next to fetch one by one, where
    // mysql_store_result would hold the whole set in memory. In return, no other statement can run
    // until RowsImpl::Close has read the rest.
    res = mysql_use_result(db_);
    if (res == nullptr && mysql_field_count(db_) != 0) return LibError(db_);
    return errs::Error();
  });
  if (err) return errs::Unexpected(err);
  if (res == nullptr) {
    // A statement without a result set: no rows.
    if (errs::Error e = DrainResults()) return errs::Unexpected(e);
    return std::unique_ptr<sqldriver::Rows>(new RowsImpl(this, ctx, nullptr, false));
  }
  return std::unique_ptr<sqldriver::Rows>(new RowsImpl(this, ctx, res, opts_.parse_time));
}

errs::Result<std::unique_ptr<sqldriver::Stmt>> ConnImpl::Prepare(std::string_view query) {
  if (db_ == nullptr || bad_) return errs::Unexpected(sqldriver::ErrBadConn());
  // Makes no call to the server; the statement keeps a pointer to this connection and must not be
  // used after it is gone.
  return std::unique_ptr<sqldriver::Stmt>(new StmtImpl(this, std::string(query)));
}

errs::Result<std::unique_ptr<sqldriver::Tx>> ConnImpl::BeginTx(const context::Context& ctx,
                                                               const sqldriver::TxOptions& opts) {
  // Stays null for the default level, so no SET is sent and the session's own level applies.
  const char* level = nullptr;
  switch (opts.isolation) {
    case sqldriver::IsolationLevel::Default: break;
    case sqldriver::IsolationLevel::ReadUncommitted: level = "READ UNCOMMITTED"; break;
    case sqldriver::IsolationLevel::ReadCommitted: level = "READ COMMITTED"; break;
    case sqldriver::IsolationLevel::RepeatableRead: level = "REPEATABLE READ"; break;
    case sqldriver::IsolationLevel::Serializable: level = "SERIALIZABLE"; break;
    default: return errs::Unexpected(errs::New("mysql: unsupported isolation level"));
  }
  if (level != nullptr) {
    // Without SESSION or GLOBAL the level holds for the next transaction alone. It must therefore
    // go out before START TRANSACTION, and it does not carry over to later ones on a pooled
    // connection.
    auto r = ExecText(ctx, std::string("SET TRANSACTION ISOLATION LEVEL ") + level);
    if (!r) return errs::Unexpected(r.error());
  }
  auto r = ExecText(ctx, opts.read_only ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
  if (!r) return errs::Unexpected(r.error());
  return std::unique_ptr<sqldriver::Tx>(new TxImpl(this));
}

class ConnectorImpl : public sqldriver::Connector {
 public:
  ConnectorImpl(Config cfg, Options opts, std::shared_ptr<sqldriver::Driver> driver)
      : cfg_(std::move(cfg)), opts_(std::move(opts)), driver_(std::move(driver)) {}

  errs::Result<std::unique_ptr<sqldriver::Conn>> Connect(const context::Context& ctx) override {
    if (errs::Error err = ctx.Err()) return errs::Unexpected(err);
    // The static runs the initialisation once even when several threads connect at the same time,
    // which mysql_init alone does not guarantee. A failure is kept, so later calls fail too.
    static const bool initialised = [] { return mysql_library_init(0, nullptr, nullptr) == 0; }();
    if (!initialised) return errs::Unexpected(errs::New("mysql: library initialisation failed"));
    MYSQL* db = mysql_init(nullptr);
    if (db == nullptr) return errs::Unexpected(errs::New("mysql: out of memory"));
    unsigned timeout = opts_.connect_timeout;
    if (auto deadline = ctx.Deadline()) {
      // Rounded up and at least 1, because 0 would mean no timeout: 2.3s left gives 3. The smaller
      // limit wins, so a configured 5 becomes 3 and a configured 2 stays 2.
      auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - context::Clock::now()).count();
      unsigned t = static_cast<unsigned>(std::max<int64_t>(1, left));
      if (timeout == 0 || t < timeout) timeout = t;
    }
    // The library reads these options while connecting, so they have to be set before
    // mysql_real_connect.
    if (timeout != 0) mysql_optionsv(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (opts_.read_timeout != 0) mysql_optionsv(db, MYSQL_OPT_READ_TIMEOUT, &opts_.read_timeout);
    if (opts_.write_timeout != 0) mysql_optionsv(db, MYSQL_OPT_WRITE_TIMEOUT, &opts_.write_timeout);
    mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, opts_.charset.c_str());
    unsigned long packet = static_cast<unsigned long>(cfg_.max_allowed_packet);
    mysql_optionsv(db, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
    // Turns LOAD DATA LOCAL off, so the library sends no local files to the server.
    unsigned local_infile = 0;
    mysql_optionsv(db, MYSQL_OPT_LOCAL_INFILE, &local_infile);
    if (!cfg_.allow_native_passwords) {
      mysql_optionsv(db, MARIADB_OPT_RESTRICTED_AUTH, "client_ed25519,caching_sha2_password,sha256_password");
    }
    unsigned long flags = 0;
    if (opts_.multi_statements) flags |= CLIENT_MULTI_STATEMENTS;
    if (opts_.client_found_rows) flags |= CLIENT_FOUND_ROWS;
    std::string host, socket;
    unsigned port = 3306;
    if (cfg_.net == "unix") {
      socket = cfg_.addr;
      host = "localhost";
    } else {
      host = cfg_.addr.empty() ? "127.0.0.1" : cfg_.addr;
      // Brackets hold an IPv6 address, whose colons do not separate a port. In "[::1]:3307" close
      // is 4, so the port starts at index 6 and the host is the 3 characters from index 1. "[::1]"
      // alone keeps port 3306.
      if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':') {
          port = static_cast<unsigned>(std::atoi(host.c_str() + close + 2));
        }
        host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
        port = static_cast<unsigned>(std::atoi(host.c_str() + colon + 1));
        host.resize(colon);
      }
    }
    if (mysql_real_connect(db, host.c_str(), cfg_.user.c_str(), cfg_.has_passwd ? cfg_.passwd.c_str() : nullptr,
                           cfg_.dbname.empty() ? nullptr : cfg_.dbname.c_str(), port,
                           socket.empty() ? nullptr : socket.c_str(), flags) == nullptr) {
      // The error is read from db, so it has to be taken before mysql_close frees the handle.
      errs::Error err = LibError(db);
      mysql_close(db);
      return errs::Unexpected(err);
    }
    // From here conn owns db, so a failing SET below closes the session on return.
    auto conn = std::make_unique<ConnImpl>(db, opts_, cfg_.check_conn_liveness);
    std::string set;
    if (!opts_.collation.empty()) set = "SET NAMES " + opts_.charset + " COLLATE " + opts_.collation;
    for (const auto& [name, value] : opts_.session_vars) {
      // One statement carries everything: a=1 and b=2 give "SET a=1, b=2", or follow the collation
      // after a comma. Values are inserted as written, so a string value needs its own SQL quotes.
      set += set.empty() ? "SET " : ", ";
      set += name + "=" + value;
    }
    if (!set.empty()) {
      auto r = conn->ExecText(ctx, set);
      if (!r) return errs::Unexpected(r.error());
    }
    return std::unique_ptr<sqldriver::Conn>(std::move(conn));
  }
  std::shared_ptr<sqldriver::Driver> GetDriver() override { return driver_; }

 private:
  Config cfg_;
  Options opts_;
  std::shared_ptr<sqldriver::Driver> driver_;
};

}  // namespace

// Empty for an error without a server number, such as one the client library raised itself.
std::optional<MySQLError> AsMySQLError(const errs::Error& err) {
  auto number = sqldriver::FindNamedCode(err, kNumberCode);
  if (!number) return std::nullopt;
  return MySQLError{static_cast<uint16_t>(*number), sqldriver::FindNamedText(err, kStateCode)};
}

errs::Error WithMySQLError(errs::Error err, uint16_t number, std::string_view sql_state) {
  return errs::WithNamedCode(sqldriver::WithNamedText(std::move(err), kStateCode, sql_state), number,
                             std::string(kNumberCode));
}

// Writes the form ParseDSN reads. Settings at their default are left out, and the map sorts the
// parameters, so equal configs give equal text. has_passwd keeps an empty password apart from
// none: "u:@" against "u@".
std::string Config::FormatDSN() const {
  std::string out;
  if (!user.empty() || has_passwd) {
    out += user;
    if (has_passwd) out += ":" + passwd;
    out += "@";
  }
  out += net;
  if (!addr.empty()) out += "(" + addr + ")";
  out += "/" + dbname;
  std::map<std::string, std::string> all = params;
  if (!allow_native_passwords) all["allowNativePasswords"] = "false";
  if (!check_conn_liveness) all["checkConnLiveness"] = "false";
  if (loc != "UTC") all["loc"] = loc;
  if (max_allowed_packet != kDefaultMaxAllowedPacket) all["maxAllowedPacket"] = std::to_string(max_allowed_packet);
  char sep = '?';
  for (const auto& [k, v] : all) {
    out += sep;
    sep = '&';
    out += k + "=" + QueryEscape(v);
  }
  return out;
}

errs::Result<Config> ParseDSN(std::string_view dsn) {
  Config cfg;
  // The last slash separates the database name, because a socket path has slashes of its own:
  // "unix(/tmp/my.sock)/db" splits just before db.
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return errs::Unexpected(errs::New("invalid DSN: missing the slash separating the database name"));
  }
  std::string_view before = dsn.substr(0, slash), after = dsn.substr(slash + 1);
  // The last '@' and the first colon count, so a password may contain both: "u:p@x:y@tcp" gives
  // user u and password p@x:y.
  if (size_t at = before.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = before.substr(0, at);
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      cfg.user = userinfo.substr(0, colon);
      cfg.passwd = userinfo.substr(colon + 1);
      cfg.has_passwd = true;
    } else {
      cfg.user = userinfo;
    }
    before = before.substr(at + 1);
  }
  if (!before.empty()) {
    size_t open = before.find('(');
    if (open == std::string_view::npos) {
      cfg.net = before;
    } else {
      if (before.back() != ')') return errs::Unexpected(errs::New("invalid DSN: network address not terminated (missing closing brace)"));
      cfg.net = before.substr(0, open);
      // Drops both parentheses: "tcp(db:3306)" has 12 characters and open is 3, so the address
      // takes 12 - 3 - 2 = 7 of them.
      cfg.addr = before.substr(open + 1, before.size() - open - 2);
    }
    if (cfg.net != "tcp" && cfg.net != "unix") return errs::Unexpected(errs::New("invalid DSN: unknown network"));
  }
  std::string_view query;
  if (size_t q = after.find('?'); q != std::string_view::npos) {
    query = after.substr(q + 1);
    after = after.substr(0, q);
  }
  cfg.dbname = after;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // For the last pair amp is npos and substr takes all that is left. Empty pairs, as in
    // "a=1&&b=2", are skipped.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return errs::Unexpected(errs::New("invalid DSN: parameter without a value"));
    std::string name(pair.substr(0, eq));
    auto value = neturl::Unescape(pair.substr(eq + 1), true);
    if (!value) return errs::Unexpected(errs::Newf("invalid DSN: invalid value of {}", name));
    bool b = false;
    if (name == "allowNativePasswords" || name == "checkConnLiveness") {
      if (!ParseBool(*value, &b)) return errs::Unexpected(errs::Newf("invalid DSN: invalid bool value for {}", name));
      (name == "allowNativePasswords" ? cfg.allow_native_passwords : cfg.check_conn_liveness) = b;
    } else if (name == "loc") {
      if (*value != "UTC" && *value != "Local") {
        return errs::Unexpected(errs::New("invalid DSN: only the UTC location is supported"));
      }
      cfg.loc = *value;
    } else if (name == "maxAllowedPacket") {
      char* end = nullptr;
      std::string v = *value;
      long long n = std::strtoll(v.c_str(), &end, 10);
      // end must reach the terminator, so a number with a suffix such as "64k" is refused.
      if (v.empty() || *end != '\0' || n < 0) return errs::Unexpected(errs::New("invalid DSN: invalid maxAllowedPacket"));
      cfg.max_allowed_packet = n;
    } else {
      // A repeated name replaces the earlier value. Names unknown here are kept for ReadOptions to
      // judge.
      cfg.params[name] = *value;
    }
  }
  // Run just for its errors, so that a bad parameter is reported when the name is parsed and not
  // at the first connection.
  auto opts = ReadOptions(cfg);
  if (!opts) return errs::Unexpected(opts.error());
  return cfg;
}

errs::Result<std::unique_ptr<sqldriver::Connector>> NewConnector(Config config,
                                                                std::shared_ptr<sqldriver::Driver> driver) {
  // Read here even after ParseDSN has checked the same parameters, since a caller may pass a
  // Config it filled in itself.
  auto opts = ReadOptions(config);
  if (!opts) return errs::Unexpected(opts.error());
  return std::unique_ptr<sqldriver::Connector>(
      new ConnectorImpl(std::move(config), std::move(*opts), std::move(driver)));
}

errs::Result<std::unique_ptr<sqldriver::Connector>> Driver::OpenConnector(std::string_view name) {
  auto cfg = ParseDSN(name);
  if (!cfg) return errs::Unexpected(cfg.error());
  // shared_from_this needs this Driver to be owned by a shared_ptr; otherwise it throws
  // std::bad_weak_ptr.
  return NewConnector(std::move(*cfg), shared_from_this());
}

errs::Result<std::unique_ptr<sqldriver::Conn>> Driver::Open(std::string_view name) {
  auto connector = OpenConnector(name);
  if (!connector) return errs::Unexpected(connector.error());
  // The connector ends on return; the connection lives on because ConnImpl has its own copy of the
  // options.
  return (*connector)->Connect(context::Background());
}

}  // namespace mysqldriver
