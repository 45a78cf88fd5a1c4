/*
 * Implements the key/value store on a Redis server over pooled hiredis connections. An operation
 * leases a connection, either an idle one or one newly dialled and set up, and gives it back when
 * the lease ends. Replies are read in the order the commands were queued; a connection that fails
 * or whose context ends is marked broken and dropped instead of pooled. CompareAndSwap reads under
 * WATCH and writes in MULTI/EXEC, so a write by another client in between aborts it. One mutex
 * guards the idle list and the closed flag.
 */
#include "private/kvstore/redis/redis.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <charconv>
#include <limits>

#include "platform/metrics/metrics.h"
#include "platform/strfmt/strfmt.h"
#include "private/kvstore/redis/url.h"

namespace redis {

const errs::Class kError("redis");

const errs::Error& TxFailed() {
  static const errs::Error err = errs::New("redis: transaction failed");
  return err;
}

namespace {

constexpr int kMaxIdle = 16;
constexpr timeval kDialTimeout{5, 0};
// Three seconds for each blocking socket read or write; running over fails the read, and Next then
// marks the connection broken.
constexpr timeval kIOTimeout{3, 0};

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("private/kvstore/redis");
  return scope;
}

struct ReplyFree {
  // Frees the whole reply tree, so pointers taken from a reply are valid only while its Reply
  // lives.
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Runs one metrics task around fn.
template <class Fn>
auto Task(std::string_view name, Fn&& fn) {
  metrics::Func& f = Mon().GetFunc(name);
  auto task = f.Start();
  auto result = fn();
  // The two result kinds convert to bool in opposite senses: an errs::Error is true on failure, an
  // errs::Result on success. Hence a branch for each.
  if constexpr (std::is_same_v<decltype(result), errs::Error>) {
    task.Done(result);
  } else {
    task.Done(result ? errs::Error() : result.error());
  }
  return result;
}

// "redis: <what> error: <cause>", keeping the cause recognisable.
errs::Error CmdError(std::string_view what, const errs::Error& cause, std::string_view noun = "error") {
  return kError.Wrap(errs::WithCause(fmt::format("{} {}: {}", what, noun, cause.Text()), cause));
}

}  // namespace

// One server connection. Used by one thread at a time (the pool hands it out exclusively).
class Client::Conn {
 public:
  explicit Conn(redisContext* c) : c_(c) {}
  ~Conn() { redisFree(c_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool broken() const { return broken_; }

  // Queues one command without waiting for its reply.
  void Append(std::initializer_list<std::string_view> args) { Append(std::vector<std::string_view>(args)); }
  // Passes each argument with its length, so keys and values may hold zero bytes. hiredis copies
  // the command into its output buffer, so the views need to live only until this returns. A
  // failure only sets broken_, which Next reports.
  void Append(const std::vector<std::string_view>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      broken_ = true;
    }
  }

  // The next reply. A server error reply is an error (the connection stays usable); a
  // connection failure or the end of ctx breaks the connection.
  errs::Result<Reply> Next(const context::Context& ctx) {
    if (broken_) return errs::Unexpected(errs::New(ErrText()));
    if (ctx.Done()) {
      broken_ = true;
      return errs::Unexpected(ctx.Err());
    }
    void* raw = nullptr;
    int rc;
    {
      // Shutting the socket down from the context's callback wakes redisGetReply out of a blocking
      // read. reg is scoped to this one read.
      int fd = c_->fd;
      auto reg = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
      rc = redisGetReply(c_, &raw);
    }
    Reply reply(static_cast<redisReply*>(raw));
    // Checked before rc, because a read cut short by the shutdown would otherwise be reported as a
    // connection failure. A reply that arrived just as the context ended is dropped too, since the
    // socket may already be shut down.
    if (ctx.Done()) {
      broken_ = true;
      return errs::Unexpected(ctx.Err());
    }
    if (rc != REDIS_OK || !reply) {
      broken_ = true;
      return errs::Unexpected(errs::New(ErrText()));
    }
    if (reply->type == REDIS_REPLY_ERROR) return errs::Unexpected(errs::New(std::string(reply->str, reply->len)));
    return reply;
  }

  errs::Result<Reply> Do(const context::Context& ctx, const std::vector<std::string_view>& args) {
    Append(args);
    return Next(ctx);
  }
  errs::Result<Reply> Do(const context::Context& ctx, std::initializer_list<std::string_view> args) {
    return Do(ctx, std::vector<std::string_view>(args));
  }

 private:
  std::string ErrText() const {
    if (c_->err != 0 && c_->errstr[0] != '\0') return c_->errstr;
    return "redis: connection failed";
  }

  redisContext* c_;
  bool broken_ = false;
};

errs::Result<std::shared_ptr<Client>> Client::OpenClientFrom(const context::Context& ctx, std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed) return errs::Unexpected(parsed.error());
  if (parsed->scheme != "redis") return errs::Unexpected(kError.New("not a redis:// formatted address"));
  auto db = ParseInt(parsed->QueryValue("db"));
  if (!db) return errs::Unexpected(db.error());
  return OpenClient(ctx, parsed->host, parsed->QueryValue("password"), *db);
}

errs::Result<std::shared_ptr<Client>> Client::OpenClient(const context::Context& ctx, std::string_view address,
                                                         std::string password, int64_t db) {
  std::string host = "127.0.0.1";
  int port = 6379;
  if (!address.empty()) {
    // Splits at the last colon, so a bracketed IPv6 host keeps its own: "[::1]:6380" gives host
    // ::1 and port 6380. ":6380" keeps the default host and "h" the default port.
    size_t colon = address.rfind(':');
    std::string_view h = colon == std::string_view::npos ? address : address.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!h.empty()) host = std::string(h);
    if (colon != std::string_view::npos) {
      std::string_view p = address.substr(colon + 1);
      int v = 0;
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      // from_chars stops at the first non-digit without failing, so "63x" is caught by ptr not
      // being at the end.
      if (ec != std::errc() || ptr != p.data() + p.size() || v <= 0 || v > 65535) {
        return errs::Unexpected(kError.Newf("ping failed: invalid port in address"));
      }
      port = v;
    }
  }
  std::shared_ptr<Client> client(new Client(std::move(host), port, std::move(password), db));
  // Acquire also authenticates and selects the database, so a refused password or database number
  // is reported as a failed ping.
  auto conn = client->Acquire();
  if (!conn) return errs::Unexpected(CmdError("ping", conn.error(), "failed"));
  auto pong = (*conn)->Do(ctx, {"PING"});
  if (!pong) return errs::Unexpected(CmdError("ping", pong.error(), "failed"));
  client->Release(std::move(*conn));
  return client;
}

Client::Client(std::string host, int port, std::string password, int64_t db)
    : host_(std::move(host)), port_(port), password_(std::move(password)), db_(db) {}

Client::~Client() { (void)Close(); }

// Reuses the most recently returned connection, or dials a new one after the lock is let go, so a
// slow server does not hold up other threads. AUTH and SELECT run once per connection; pooled ones
// keep that state.
errs::Result<std::unique_ptr<Client::Conn>> Client::Acquire() {
  {
    mutex::Lock lock(mu_);
    if (closed_) return errs::Unexpected(errs::New("redis: client is closed"));
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  redisContext* rc = redisConnectWithTimeout(host_.c_str(), port_, kDialTimeout);
  if (rc == nullptr) return errs::Unexpected(errs::New("redis: cannot allocate connection"));
  // Wrapped before rc->err is looked at, so the early returns below free the context.
  auto conn = std::make_unique<Conn>(rc);
  if (rc->err != 0) return errs::Unexpected(errs::New(rc->errstr));
  redisSetTimeout(rc, kIOTimeout);
  context::Context bg;
  if (!password_.empty()) {
    auto r = conn->Do(bg, {"AUTH", password_});
    if (!r) return errs::Unexpected(r.error());
  }
  if (db_ > 0) {
    std::string n = std::to_string(db_);
    auto r = conn->Do(bg, {"SELECT", n});
    if (!r) return errs::Unexpected(r.error());
  }
  return conn;
}

// Frees conn when it is broken, the client is closed or the idle list is full. A connection given
// back must have no unread replies and no watch, as the next lease uses it as it is.
void Client::Release(std::unique_ptr<Conn> conn) {
  if (conn->broken()) return;
  mutex::Lock lock(mu_);
  if (closed_ || idle_.size() >= kMaxIdle) return;
  idle_.push_back(std::move(conn));
}

errs::Error Client::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    mutex::Lock lock(mu_);
    closed_ = true;
    // Moves the idle connections out so that they are closed after the lock is released. Those
    // still leased are dropped later by Release, which sees closed_.
    idle.swap(idle_);
  }
  return errs::Error();
}

namespace {

// get: GET with the key; also used on the connection of a watched transaction.
errs::Result<kvstore::Value> DoGet(const context::Context& ctx, Client::Conn& c, const kvstore::Key& key) {
  return Task("get", [&]() -> errs::Result<kvstore::Value> {
    auto r = c.Do(ctx, {"GET", key});
    if (!r) return errs::Unexpected(CmdError("get", r.error()));
    // A missing key keeps its shared class without the "redis" prefix; CompareAndSwap tells it
    // from a real failure by that class.
    if ((*r)->type == REDIS_REPLY_NIL) return errs::Unexpected(kvstore::KeyNotFound(key));
    if ((*r)->type != REDIS_REPLY_STRING) return errs::Unexpected(kError.New("get error: unexpected reply"));
    return kvstore::Value((*r)->str, (*r)->len);
  });
}

// The result only views key, value and px, so all three must outlive it; callers therefore keep px
// in a local variable.
std::vector<std::string_view> SetArgs(const kvstore::Key& key, const kvstore::Value& value, const std::string& px) {
  std::vector<std::string_view> args{"SET", key, value};
  if (!px.empty()) {
    args.push_back("PX");
    args.push_back(px);
  }
  return args;
}

// Milliseconds as text for the expiry of SET; zero or less gives an empty string, which SetArgs
// takes as no expiry.
std::string PX(std::chrono::milliseconds ttl) { return ttl.count() > 0 ? std::to_string(ttl.count()) : std::string(); }

// A command that the outcome of which is success or "<what> error: %v".
errs::Error Simple(const context::Context& ctx, Client::Conn& c, std::string_view name, std::string_view what,
                   const std::vector<std::string_view>& args) {
  // The reply's content is ignored, so DEL answering 0 for a missing key still counts as success.
  return Task(name, [&]() -> errs::Error {
    auto r = c.Do(ctx, args);
    if (!r) return CmdError(what, r.error());
    return errs::Error();
  });
}
}  // namespace

// Holds a pooled connection for one operation and gives it back.
class Client::Lease {
 public:
  // err must be checked before the connection is used: when Acquire failed there is none, and the
  // destructor then gives nothing back.
  explicit Lease(Client* client) : client_(client), conn_(client->Acquire()) {}
  ~Lease() {
    if (conn_) client_->Release(std::move(*conn_));
  }
  errs::Error err() const { return conn_ ? errs::Error() : conn_.error(); }
  Conn& operator*() { return **conn_; }

 private:
  Client* client_;
  errs::Result<std::unique_ptr<Conn>> conn_;
};


errs::Result<kvstore::Value> Client::Get(const context::Context& ctx, const kvstore::Key& key) {
  return Task("Get", [&]() -> errs::Result<kvstore::Value> {
    if (key.empty()) return errs::Unexpected(kvstore::EmptyKey());
    Lease conn(this);
    if (auto err = conn.err()) return errs::Unexpected(CmdError("get", err));
    return DoGet(ctx, *conn, key);
  });
}

errs::Error Client::Put(const context::Context& ctx, const kvstore::Key& key, const kvstore::Value& value) {
  return Task("Put", [&]() -> errs::Error {
    if (key.empty()) return kvstore::EmptyKey();
    Lease conn(this);
    if (auto err = conn.err()) return CmdError("put", err);
    std::string px = PX(TTL);
    return Simple(ctx, *conn, "put", "put", SetArgs(key, value, px));
  });
}

errs::Error Client::Delete(const context::Context& ctx, const kvstore::Key& key) {
  return Task("Delete", [&]() -> errs::Error {
    if (key.empty()) return kvstore::EmptyKey();
    Lease conn(this);
    if (auto err = conn.err()) return CmdError("delete", err);
    return Simple(ctx, *conn, "delete", "delete", {"DEL", key});
  });
}

errs::Error Client::Eval(const context::Context& ctx, std::string_view script, const std::vector<std::string>& keys) {
  Lease conn(this);
  if (auto err = conn.err()) return CmdError("eval", err);
  std::string n = std::to_string(keys.size());
  // EVAL needs the number of keys before the keys: for {"e"} the arguments are EVAL, script, "1",
  // "e", and the script sees KEYS[1].
  std::vector<std::string_view> args{"EVAL", script, n};
  for (const auto& k : keys) args.push_back(k);
  return Simple(ctx, *conn, "eval", "eval", args);
}

errs::Error Client::IncrBy(const context::Context& ctx, const kvstore::Key& key, int64_t amount) {
  return Task("IncrBy", [&]() -> errs::Error {
    if (key.empty()) return kvstore::EmptyKey();
    Lease conn(this);
    if (auto err = conn.err()) return err;
    std::string n = std::to_string(amount);
    auto r = (*conn).Do(ctx, {"INCRBY", key, n});
    return r ? errs::Error() : r.error();
  });
}

errs::Error Client::FlushDB(const context::Context& ctx) {
  Lease conn(this);
  if (auto err = conn.err()) return err;
  auto r = (*conn).Do(ctx, {"FLUSHDB"});
  return r ? errs::Error() : r.error();
}

// Scans on one connection and reads the values with GET on a second. No lock is held while fn
// runs, so fn may call the client again. Its error is returned unwrapped.
errs::Error Client::Range(const context::Context& ctx, const kvstore::RangeFunc& fn) {
  return Task("Range", [&]() -> errs::Error {
    Lease scan(this);
    if (auto err = scan.err()) return kError.Wrap(err);
    Lease reader(this);
    if (auto err = reader.err()) return kError.Wrap(err);
    std::string cursor = "0";
    std::string last;
    bool have_last = false;
    // The cursor is "0" both at the start and at the end, so the test comes after the first SCAN.
    // A page may be empty while the cursor is not yet "0".
    do {
      auto r = (*scan).Do(ctx, {"SCAN", cursor});
      if (!r) return kError.Wrap(r.error());
      redisReply* reply = r->get();
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 || reply->element[0]->type != REDIS_REPLY_STRING ||
          reply->element[1]->type != REDIS_REPLY_ARRAY) {
        return kError.New("unexpected SCAN reply");
      }
      cursor.assign(reply->element[0]->str, reply->element[0]->len);
      redisReply* keys = reply->element[1];
      for (size_t i = 0; i < keys->elements; i++) {
        std::string key(keys->element[i]->str, keys->element[i]->len);
        // last carries over from page to page, but only neighbours are compared: a, a, b, a calls
        // fn for a, b and a.
        if (have_last && key == last) continue;
        last = key;
        have_last = true;
        auto value = DoGet(ctx, *reader, key);
        if (!value) return kError.Wrap(value.error());
        if (errs::Error err = fn(ctx, key, *value)) return err;
      }
    } while (cursor != "0");
    return errs::Error();
  });
}

errs::Error Client::CompareAndSwap(const context::Context& ctx, const kvstore::Key& key,
                                   const std::optional<kvstore::Value>& old_value,
                                   const std::optional<kvstore::Value>& new_value) {
  return Task("CompareAndSwap", [&]() -> errs::Error {
    if (key.empty()) return kvstore::EmptyKey();
    Lease conn(this);
    if (auto err = conn.err()) return kError.Wrap(err);
    Conn& c = *conn;

    // WATCH must come before the read, or a write between the two would go unnoticed. It belongs
    // to this connection alone, so the read and EXEC must use the same one.
    auto watched = c.Do(ctx, {"WATCH", key});
    if (!watched) return kError.Wrap(watched.error());
    // Drops the watch on every path that does not reach EXEC.
    auto unwatch = [&](errs::Error err) {
      // A watch left on a pooled connection could abort the next swap that leases it. A broken
      // connection needs no UNWATCH, since Release drops it.
      if (!c.broken()) (void)c.Do(ctx, {"UNWATCH"});
      return kError.Wrap(err);
    };

    auto current = DoGet(ctx, c, key);
    bool write = true;
    if (!current) {
      if (!kvstore::kErrKeyNotFound.Has(current.error())) return unwatch(current.error());
      if (old_value) return unwatch(kvstore::KeyNotFound(key));
      if (!new_value) write = false;
    } else {
      // An absent old value equals only an empty stored value.
      bool equal = old_value ? *current == *old_value : current->empty();
      if (!equal) return unwatch(kvstore::ValueChanged(key));
    }
    if (!write) return unwatch(errs::Error());

    if (before_exec_for_testing) before_exec_for_testing();
    std::string px = PX(TTL);
    // The three commands are only queued here and go out together with the first Next, which saves
    // round trips.
    c.Append({"MULTI"});
    if (new_value) {
      c.Append(SetArgs(key, *new_value, px));
    } else {
      c.Append({"DEL", key});
    }
    c.Append({"EXEC"});
    // All three replies are read before one is checked; an early return would leave unread replies
    // for the next lease.
    auto multi = c.Next(ctx);
    auto queued = c.Next(ctx);
    auto exec = c.Next(ctx);
    if (!multi) return kError.Wrap(multi.error());
    // A command refused at queueing makes EXEC fail as well, so its own error is reported first as
    // the cause.
    if (!queued) return CmdError(new_value ? "put" : "delete", queued.error());
    if (!exec) return kError.Wrap(exec.error());
    // EXEC answers nil when the watched key changed after WATCH, and then nothing was written. It
    // also clears the watch, so no UNWATCH is needed.
    if ((*exec)->type == REDIS_REPLY_NIL) return kvstore::ValueChanged(key);
    return errs::Error();
  });
}

}  // namespace redis
