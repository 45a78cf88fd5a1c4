/*
 * Gives out connection handles that dial lazily and borrow a real connection from a keyed cache
 * for each call. A handle gets a value from the pool, which reuses a cached connection or dials a
 * new one, notes its TLS state, uses it and puts it back; a stream holds its connection until the
 * stream's context ends. Each handle shares ownership of its pool, so the pool outlives it. A
 * caller without a pool gets a private one that closes with its handle. Values carried in the
 * context can force an early dial or wrap the dial function.
 */
#include "common/rpc/rpcpool/rpcpool.h"

#include "platform/metrics/metrics.h"
#include "platform/mutex/mutex.h"

namespace rpcpool {

namespace {

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("common/rpc/rpcpool");
  return scope;
}

// An unnamed pool reports its meters without tags rather than with an empty name.
metrics::Tags NameTags(const std::string& name) {
  if (name.empty()) return {};
  return {{"name", name}};
}

// Only the addresses of these two serve, as context keys; their equal values do not make them
// clash.
const int kForceDialKey = 0;
const int kDialerWrapperKey = 0;

rpccache::Options<PoolValue> CacheOptions(const Options& opts, std::shared_ptr<rpccache::Clock> clock) {
  rpccache::Options<PoolValue> o;
  o.Expiration = opts.IdleExpiration;
  o.Capacity = opts.Capacity;
  o.KeyCapacity = opts.KeyCapacity;
  o.Close = [](PoolValue& v) { return v.conn->Close(); };
  // Runs on both Put and Take, so an over-age connection is dropped when it is returned or next
  // looked up, not at the moment it ages out. With a limit of 10 minutes, one aged exactly 10
  // minutes still passes; a limit of 0 turns the age test off.
  o.Stale = [max = opts.MaxLifetime, clock](const PoolValue& v) {
    if (max.count() != 0 && clock->Now() - v.created > max) return true;
    return v.conn->IsClosed();
  };
  // Take skips a blocked connection but leaves it cached, so a later call can still get it.
  o.Unblocked = [](const PoolValue& v) { return v.conn->IsUnblocked(); };
  return o;
}

// The handle a pool gives out.
class PoolConn final : public Conn {
 public:
  PoolConn(PoolKey pk, DialFunc dial, std::shared_ptr<Pool> pool, bool owns)
      : pk_(std::move(pk)), dial_(std::move(dial)), pool_(std::move(pool)), owns_pool_(owns) {}
  // A destructor has no one to report to; a caller that cares calls Close first.
  ~PoolConn() override { (void)Close(); }

  errs::Error Close() override {
    // Later and concurrent callers wait for the first close to finish and then return the same
    // error, which is why close_err_ needs no lock.
    std::call_once(close_once_, [this] {
      // A shared pool stays open for its other handles. In a private one, a connection still out
      // on a stream is not closed here; the closed cache closes it when it comes back.
      if (owns_pool_) close_err_ = pool_->Close();
      closed_.Set(errs::New("connection closed"));
    });
    return close_err_;
  }
  const vrelsignal::Signal& Closed() const override { return closed_; }

  std::optional<tls::ConnectionState> State() const override EXCLUDES(state_mu_) {
    mutex::Lock lock(state_mu_);
    return state_;
  }

  errs::Error ForceState(const context::Context& ctx) override {
    auto task = Mon().GetFunc("poolConn.ForceState").Start();
    if (closed_.IsSet()) return Done(task, errs::New("connection closed"));
    {
      mutex::Lock lock(state_mu_);
      // A state noted by any earlier call is enough, so no connection is taken or dialed.
      if (state_) return Done(task, {});
    }
    auto v = pool_->GetValue(ctx, pk_, dial_);
    if (!v) return Done(task, v.error());
    Record(*v);
    pool_->PutValue(pk_, std::move(*v));
    return Done(task, {});
  }

  errs::Error Invoke(const context::Context& ctx, std::string_view rpc, const vrel::Encoding& enc,
                     const vrel::Message& in, vrel::Message& out) override {
    auto task = Mon().GetFunc("poolConn.Invoke").Start();
    if (closed_.IsSet()) return Done(task, errs::New("connection closed"));
    auto v = pool_->GetValue(ctx, pk_, dial_);
    if (!v) return Done(task, v.error());
    Record(*v);
    errs::Error err = v->conn->Invoke(ctx, rpc, enc, in, out);
    // Goes back even when the call failed: the cache's stale test, not this error, decides whether
    // the connection is kept.
    pool_->PutValue(pk_, std::move(*v));
    return Done(task, err);
  }

  errs::Result<std::shared_ptr<vrel::Stream>> NewStream(const context::Context& ctx, std::string_view rpc,
                                                        const vrel::Encoding& enc) override {
    auto task = Mon().GetFunc("poolConn.NewStream").Start();
    if (closed_.IsSet()) return errs::Unexpected(Done(task, errs::New("connection closed")));
    auto v = pool_->GetValue(ctx, pk_, dial_);
    if (!v) return errs::Unexpected(Done(task, v.error()));
    Record(*v);
    auto st = v->conn->NewStream(ctx, rpc, enc);
    if (!st) {
      // Without a stream there is no context to wait for, so the connection is returned here.
      pool_->PutValue(pk_, std::move(*v));
      return errs::Unexpected(Done(task, st.error()));
    }
    GiveBackWhenDone((*st)->Context(), std::move(*v));
    task.Done();
    return st;
  }

 private:
  static errs::Error Done(metrics::Func::Task& task, errs::Error err) {
    task.Done(err);
    return err;
  }

  // Puts the connection back into the pool once the stream's context has ended. No thread
  // waits for it: the return is a callback of the context, kept alive by the context until it
  // runs, so neither this handle nor its destruction waits for the stream. A context that can
  // never end gives the connection back at once; the cache hands it out only once no stream
  // holds it.
  void GiveBackWhenDone(const context::Context& sctx, PoolValue v) {
    struct GiveBack {
      std::shared_ptr<Pool> pool;
      PoolKey pk;
      PoolValue val;
      std::atomic<bool> done{false};
      // The callback holds this record and the record its registration: the context ending
      // drops the callback, and with it both.
      context::Registration reg;
      void Run() {
        // The exchange lets one caller through, so the value is moved out and returned at most
        // once.
        if (!done.exchange(true)) pool->PutValue(pk, std::move(val));
      }
    };
    auto back = std::make_shared<GiveBack>();
    back->pool = pool_;
    back->pk = pk_;
    back->val = std::move(v);
    context::Registration reg = sctx.OnDone([back] { back->Run(); });
    // The callback can run before OnDone returns; it then has the value already, and no
    // registration needs keeping.
    if (back->done.load()) return;  // ended already
    if (!reg.Active()) {
      back->Run();  // never ends
      return;
    }
    back->reg = std::move(reg);
  }

  void Record(const PoolValue& v) EXCLUDES(state_mu_) {
    mutex::Lock lock(state_mu_);
    // The first state seen stays, even if later calls on this handle use other connections.
    if (!state_ && v.state) state_ = v.state;
  }

  const PoolKey pk_;
  const DialFunc dial_;
  const std::shared_ptr<Pool> pool_;
  const bool owns_pool_;
  std::once_flag close_once_;
  errs::Error close_err_;  // written once under close_once_
  vrelsignal::Signal closed_;
  mutable mutex::Mutex state_mu_;
  std::optional<tls::ConnectionState> state_ GUARDED_BY(state_mu_);
};

}  // namespace

Pool::Pool(Options opts, std::shared_ptr<rpccache::Clock> clock)
    : name_(opts.Name),
      clock_(clock ? std::move(clock) : rpccache::NewRealClock()),
      cache_(CacheOptions(opts, clock_), clock_) {}

// A pool released without Close is counted, and its cache closes what it holds.
Pool::~Pool() {
  if (!closed_.load()) Mon().GetMeter("pool_leaked").Mark();
}

errs::Error Pool::Close() {
  // Set before the cache closes, so a pool whose connections fail to close is still not counted as
  // leaked.
  closed_.store(true);
  return cache_.Close();
}

std::shared_ptr<Pool> New(Options opts, std::shared_ptr<rpccache::Clock> clock) {
  return std::make_shared<Pool>(std::move(opts), std::move(clock));
}

// The caller owns the value until it puts it back, so the capacities bound idle connections, not
// open ones. With a key capacity of 1, two overlapping calls on one key both dial, since the first
// took the cached entry or found none; when both return, the second Put closes the first
// connection.
errs::Result<PoolValue> Pool::GetValue(const context::Context& ctx, const PoolKey& pk, const DialFunc& dial) {
  auto task = Mon().GetFunc("get").Start();
  auto start = std::chrono::steady_clock::now();
  auto cached = cache_.Take(pk);
  Mon().GetIntVal("attempt_connection_get_from_cache_duration")
      .Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  if (cached) {
    Mon().GetMeter("connection_from_cache", NameTags(name_)).Mark();
    task.Done();
    return std::move(*cached);
  }
  Mon().GetMeter("connection_dialed", NameTags(name_)).Mark();
  start = std::chrono::steady_clock::now();
  auto r = dial(ctx);
  // A failed dial counts in connection_dialed but leaves no duration sample.
  if (!r) {
    task.Done(r.error());
    return errs::Unexpected(r.error());
  }
  Mon().GetIntVal("connection_dial_duration")
      .Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  task.Done();
  // The age starts after the dial and is kept across reuse. It is read from the pool's clock, the
  // same one the stale test uses, so a fake clock moves both.
  return PoolValue{std::move(r->conn), std::move(r->state), clock_->Now()};
}

errs::Result<std::shared_ptr<Conn>> Pool::Get(const context::Context& ctx, std::string key,
                                              const tlsopts::Options* tls_options, DialFunc dial) {
  return GetHandle(ctx, std::move(key), tls_options, std::move(dial), false);
}

errs::Result<std::shared_ptr<Conn>> Get(const std::shared_ptr<Pool>& pool, const context::Context& ctx,
                                        std::string key, const tlsopts::Options* tls_options, DialFunc dial) {
  if (pool) return pool->Get(ctx, std::move(key), tls_options, std::move(dial));
  // Keeps at most one idle connection, with no idle expiry and no lifetime limit. The handle's
  // reference keeps this pool alive after the return.
  auto priv = New(Options{1, 1, rpccache::Duration(0), rpccache::Duration(0), ""});
  return priv->GetHandle(ctx, std::move(key), tls_options, std::move(dial), true);
}

// Does not dial by itself. shared_from_this needs the pool to be held by a shared_ptr, as New
// arranges.
errs::Result<std::shared_ptr<Conn>> Pool::GetHandle(const context::Context& ctx, std::string key,
                                                    const tlsopts::Options* tls_options, DialFunc dial, bool owns) {
  auto task = Mon().GetFunc("Get").Start();
  PoolKey pk{std::move(key), tls_options};
  auto conn = std::make_shared<PoolConn>(pk, std::move(dial), shared_from_this(), owns);
  // Only the key's presence counts, not its value. If the forced dial fails, the handle is dropped
  // here and its destructor closes a private pool.
  if (ctx.Value(&kForceDialKey) != nullptr) {
    if (errs::Error err = conn->ForceState(ctx)) {
      task.Done(err);
      return errs::Unexpected(err);
    }
  }
  task.Done();
  return std::shared_ptr<Conn>(conn);
}

context::Context WithForceDial(const context::Context& ctx) { return context::WithValue(ctx, &kForceDialKey, true); }

context::Context WithDialerWrapper(const context::Context& ctx, DialerWrapper wrapper) {
  return context::WithValue(ctx, &kDialerWrapperKey, std::move(wrapper));
}

DialFunc WrapDialer(const context::Context& ctx, DialFunc dial) {
  const std::any* v = ctx.Value(&kDialerWrapperKey);
  if (v == nullptr) return dial;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a missing,
  // mistyped or empty wrapper leaves the dial function as it was.
  const DialerWrapper* w = std::any_cast<DialerWrapper>(v);
  if (w == nullptr || !*w) return dial;
  return (*w)(ctx, std::move(dial));
}

}  // namespace rpcpool
