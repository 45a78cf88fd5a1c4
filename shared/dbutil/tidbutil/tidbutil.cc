#include "shared/dbutil/tidbutil/tidbutil.h"

#include <mutex>

#include "platform/mysqldriver/mysqldriver.h"
#include "platform/neturl/neturl.h"
#include "platform/strfmt/strfmt.h"
#include "shared/dbutil/dbutil.h"

namespace tidbutil {
namespace {

template <class T>
errs::Error ErrorOf(const errs::Result<T>& r) {
  return r ? errs::Error() : r.error();
}

// Runs fn as a measured call of the package scope.
template <class T, class Fn>
errs::Result<T> Task(metrics::Func& func, Fn&& fn) {
  auto task = func.Start();
  errs::Result<T> r = fn();
  task.Done(ErrorOf(r));
  return r;
}

errs::Result<std::unique_ptr<sqldriver::Stmt>> wrapStmt(std::unique_ptr<sqldriver::Stmt> stmt, tidbConn* conn) {
  auto all = retrydb::AsStmtAll(stmt.get());
  if (!all) {
    const sqldriver::Stmt& s = *stmt;
    return errs::Unexpected(errs::Newf("Stmt type {} does not provide context interfaces", sqldriver::TypeName(typeid(s))));
  }
  return std::unique_ptr<sqldriver::Stmt>(new tidbStmt(std::move(stmt), *all, conn));
}

std::shared_ptr<mysqldriver::Driver> MySQL() {
  static auto driver = std::make_shared<mysqldriver::Driver>();
  return driver;
}

// A Unicode white-space code point at s[i] (as the platform's trim takes it); its length in n.
bool SpaceAt(std::string_view s, size_t i, size_t* n) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *n = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (c < 0x80) return false;
  uint32_t cp = 0;
  size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = c & (0x7f >> len);
  for (size_t k = 1; k < len; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (cc & 0x3f);
  }
  *n = len;
  return cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

bool OnlySpace(std::string_view s) {
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    if (!SpaceAt(s, i, &n)) return false;
  }
  return true;
}

// Go's %q of a rune: the character in single quotes, a single quote escaped.
std::string QuoteChar(char c) { return c == '\'' ? "'\\''" : std::string("'") + c + "'"; }

}  // namespace

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("shared/dbutil/tidbutil");
  return scope;
}

errs::Error Init() {
  static std::once_flag once;
  static errs::Error err;
  std::call_once(once, [] {
    retrydb::Init();
    (void)Mon();
    err = sqldriver::Register("tidb", std::make_shared<Driver>());
  });
  return err;
}

errs::Result<std::string> translateName(std::string_view name) {
  if (name.size() > 6 && name.starts_with("tidb://")) return URLToDSN(name);
  return std::string(name);
}

errs::Result<std::unique_ptr<tidbConn>> wrapConn(std::unique_ptr<sqldriver::Conn> conn) {
  sqldriver::Conn* c = conn.get();
  connAll all{c,
              dynamic_cast<sqldriver::ConnBeginTx*>(c),
              dynamic_cast<sqldriver::NamedValueChecker*>(c),
              dynamic_cast<sqldriver::ExecerContext*>(c),
              dynamic_cast<sqldriver::Validator*>(c),
              dynamic_cast<sqldriver::Pinger*>(c),
              dynamic_cast<sqldriver::ConnPrepareContext*>(c),
              dynamic_cast<sqldriver::QueryerContext*>(c),
              dynamic_cast<sqldriver::SessionResetter*>(c)};
  if (!all.begin_tx || !all.checker || !all.execer || !all.validator || !all.pinger || !all.preparer ||
      !all.queryer || !all.resetter) {
    return errs::Unexpected(errs::Newf("driver connection {} does not offer the expected operations",
                                       sqldriver::TypeName(typeid(*c))));
  }
  return std::make_unique<tidbConn>(std::move(conn), all);
}

errs::Result<std::unique_ptr<sqldriver::Conn>> Driver::Open(std::string_view name) {
  auto dsn = translateName(name);
  if (!dsn) return errs::Unexpected(dsn.error());
  auto conn = MySQL()->Open(*dsn);
  if (!conn) return errs::Unexpected(conn.error());
  auto wrapped = wrapConn(std::move(*conn));
  if (!wrapped) return errs::Unexpected(wrapped.error());
  return std::unique_ptr<sqldriver::Conn>(std::move(*wrapped));
}

errs::Result<std::unique_ptr<sqldriver::Connector>> Driver::OpenConnector(std::string_view name) {
  auto dsn = translateName(name);
  if (!dsn) return errs::Unexpected(dsn.error());
  auto connector = MySQL()->OpenConnector(*dsn);
  if (!connector) return errs::Unexpected(connector.error());
  return std::unique_ptr<sqldriver::Connector>(new tidbConnector(shared_from_this(), std::move(*connector)));
}

errs::Result<std::unique_ptr<sqldriver::Conn>> tidbConnector::Connect(const context::Context& ctx) {
  auto conn = underlying_->Connect(ctx);
  if (!conn) return errs::Unexpected(conn.error());
  auto wrapped = wrapConn(std::move(*conn));
  if (!wrapped) return errs::Unexpected(wrapped.error());
  return std::unique_ptr<sqldriver::Conn>(std::move(*wrapped));
}

errs::Result<std::unique_ptr<sqldriver::Tx>> tidbConn::Begin() { return BeginTx(context::Background(), {}); }

errs::Result<std::unique_ptr<sqldriver::Tx>> tidbConn::BeginTx(const context::Context& ctx,
                                                               const sqldriver::TxOptions& opts) {
  static metrics::Func& fn = Mon().GetFunc("tidbConn.BeginTx");
  return Task<std::unique_ptr<sqldriver::Tx>>(fn, [&]() -> errs::Result<std::unique_ptr<sqldriver::Tx>> {
    auto tx = underlying_.begin_tx->BeginTx(ctx, opts);
    if (!tx) return errs::Unexpected(tx.error());
    inTransaction_ = true;
    return std::unique_ptr<sqldriver::Tx>(new tidbTx(std::move(*tx), this));
  });
}

errs::Result<std::unique_ptr<sqldriver::Result>> tidbConn::ExecContext(const context::Context& ctx,
                                                                       std::string_view query,
                                                                       const std::vector<sqldriver::NamedValue>& args) {
  static metrics::Func& fn = Mon().GetFunc("tidbConn.ExecContext");
  using R = std::unique_ptr<sqldriver::Result>;
  return Task<R>(fn, [&] {
    return retrydb::RetryConflict<R>(
        ctx, Mon(), [this] { return txActive(); },
        [&] { return underlying_.execer->ExecContext(ctx, query, args); });
  });
}

errs::Result<std::unique_ptr<sqldriver::Rows>> tidbConn::QueryContext(const context::Context& ctx,
                                                                      std::string_view query,
                                                                      const std::vector<sqldriver::NamedValue>& args) {
  static metrics::Func& fn = Mon().GetFunc("tidbConn.QueryContext");
  using R = std::unique_ptr<sqldriver::Rows>;
  return Task<R>(fn, [&] {
    return retrydb::RetryConflict<R>(
        ctx, Mon(), [this] { return txActive(); },
        [&] { return underlying_.queryer->QueryContext(ctx, query, args); });
  });
}

errs::Result<std::unique_ptr<sqldriver::Stmt>> tidbConn::Prepare(std::string_view query) {
  auto stmt = underlying_.conn->Prepare(query);
  if (!stmt) return errs::Unexpected(stmt.error());
  return wrapStmt(std::move(*stmt), this);
}

errs::Result<std::unique_ptr<sqldriver::Stmt>> tidbConn::PrepareContext(const context::Context& ctx,
                                                                        std::string_view query) {
  static metrics::Func& fn = Mon().GetFunc("tidbConn.PrepareContext");
  using R = std::unique_ptr<sqldriver::Stmt>;
  return Task<R>(fn, [&]() -> errs::Result<R> {
    auto stmt = underlying_.preparer->PrepareContext(ctx, query);
    if (!stmt) return errs::Unexpected(stmt.error());
    return wrapStmt(std::move(*stmt), this);
  });
}

errs::Result<std::unique_ptr<sqldriver::Result>> tidbStmt::Exec(const std::vector<sqldriver::Value>& args) {
  return ExecContext(context::Background(), sqldriver::ToNamedValues(args));
}

errs::Result<std::unique_ptr<sqldriver::Rows>> tidbStmt::Query(const std::vector<sqldriver::Value>& args) {
  return QueryContext(context::Background(), sqldriver::ToNamedValues(args));
}

errs::Result<std::unique_ptr<sqldriver::Result>> tidbStmt::ExecContext(const context::Context& ctx,
                                                                       const std::vector<sqldriver::NamedValue>& args) {
  static metrics::Func& fn = Mon().GetFunc("tidbStmt.ExecContext");
  using R = std::unique_ptr<sqldriver::Result>;
  return Task<R>(fn, [&] {
    return retrydb::RetryConflict<R>(
        ctx, Mon(), [this] { return conn_->txActive(); }, [&] { return underlying_.exec->ExecContext(ctx, args); });
  });
}

errs::Result<std::unique_ptr<sqldriver::Rows>> tidbStmt::QueryContext(const context::Context& ctx,
                                                                      const std::vector<sqldriver::NamedValue>& args) {
  static metrics::Func& fn = Mon().GetFunc("tidbStmt.QueryContext");
  using R = std::unique_ptr<sqldriver::Rows>;
  return Task<R>(fn, [&] {
    return retrydb::RetryConflict<R>(
        ctx, Mon(), [this] { return conn_->txActive(); }, [&] { return underlying_.query->QueryContext(ctx, args); });
  });
}

errs::Error tidbTx::Commit() {
  errs::Error err = underlying_->Commit();
  conn_->inTransaction_ = false;
  return err;
}

errs::Error tidbTx::Rollback() {
  errs::Error err = underlying_->Rollback();
  conn_->inTransaction_ = false;
  return err;
}

errs::Result<std::string> URLToDSN(std::string_view url) {
  auto parsed = neturl::Parse(url);
  if (!parsed) {
    // The parse error quotes the URL; the quoted form shown is the one with its password masked.
    std::string text = parsed.error().Text();
    std::string quoted = strfmt::Quote(url);
    if (size_t at = text.find(quoted); at != std::string::npos) {
      text.replace(at, quoted.size(), strfmt::Quote(dbutil::RedactURL(url)));
    }
    errs::Error cause = errs::New(std::move(text));
    return errs::Unexpected(errs::WithCause("invalid tidb URL: " + cause.Text(), cause));
  }
  if (parsed->scheme != "tidb") {
    return errs::Unexpected(errs::Newf("expected tidb scheme, got {}", strfmt::Quote(parsed->scheme)));
  }
  mysqldriver::Config cfg;
  cfg.net = "tcp";
  cfg.addr = parsed->host;
  std::string_view path = parsed->path;
  if (path.starts_with('/')) path.remove_prefix(1);
  cfg.dbname = path;
  if (parsed->has_user) {
    cfg.user = parsed->username;
    if (parsed->has_password) {
      cfg.passwd = parsed->password;
      cfg.has_passwd = true;
    }
  }
  cfg.loc = "UTC";
  cfg.max_allowed_packet = 64 << 20;
  cfg.allow_native_passwords = true;
  cfg.check_conn_liveness = true;
  for (const auto& [key, values] : neturl::ParseQuery(parsed->raw_query)) {
    if (key == "application_name" || values.empty()) continue;
    cfg.params[key] = values.front();
  }
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"parseTime", "true"},
      {"multiStatements", "true"},
      {"interpolateParams", "true"},
      {"clientFoundRows", "true"},
      {"charset", "utf8mb4"},
      {"loc", "UTC"},
      {"time_zone", "'+00:00'"},
      {"sql_mode",
       "'ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,"
       "NO_ENGINE_SUBSTITUTION'"},
  };
  for (const auto& [name, value] : kDefaults) cfg.params.emplace(name, value);
  return cfg.FormatDSN();
}

errs::Result<std::vector<std::string>> SplitSQLStatements(std::string_view script) {
  enum class State { Normal, Literal, LineComment, BlockComment };
  State state = State::Normal;
  char quote = 0;
  std::vector<std::string> out;
  std::string current;
  for (size_t i = 0; i < script.size(); i++) {
    char c = script[i];
    switch (state) {
      case State::Normal:
        if (c == '\'' || c == '"' || c == '`') {
          current += c;
          quote = c;
          state = State::Literal;
        } else if (c == '#') {
          state = State::LineComment;
        } else if (c == '-' && i + 1 < script.size() && script[i + 1] == '-') {
          state = State::LineComment;
          i++;
        } else if (c == '/' && i + 1 < script.size() && script[i + 1] == '*') {
          state = State::BlockComment;
          i++;
        } else if (c == ';') {
          if (!OnlySpace(current)) out.push_back(current);
          current.clear();
        } else {
          current += c;
        }
        break;
      case State::Literal:
        current += c;
        if (c == '\\' && i + 1 < script.size()) {
          current += script[++i];
        } else if (c == quote) {
          state = State::Normal;
        }
        break;
      case State::LineComment:
        if (c == '\n') {
          current += c;
          state = State::Normal;
        }
        break;
      case State::BlockComment:
        if (c == '*' && i + 1 < script.size() && script[i + 1] == '/') {
          state = State::Normal;
          i++;
        }
        break;
    }
  }
  if (state == State::Literal) return errs::Unexpected(errs::Newf("unterminated {} literal", QuoteChar(quote)));
  if (state == State::BlockComment) return errs::Unexpected(errs::New("unterminated C-style comment"));
  if (!OnlySpace(current)) out.push_back(current);
  return out;
}

}  // namespace tidbutil
