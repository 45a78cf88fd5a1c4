#include "vrel/vrelmigrate/vrelmigrate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/threads/threads.h"

namespace vrelmigrate {

namespace {

// Yields the header bytes already read, then the rest of the connection. Interrupts reach only
// reads of the connection: the header bytes are returned at once.
class PrefixConn : public net::ForwardingConn<std::shared_ptr<net::Conn>> {
 public:
  PrefixConn(std::string prefix, std::shared_ptr<net::Conn> conn)
      : ForwardingConn(std::move(conn)), prefix_(std::move(prefix)) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    {
      std::lock_guard lock(mu_);
      if (pos_ < prefix_.size()) {
        size_t n = std::min(buf.size(), prefix_.size() - pos_);
        std::memcpy(buf.data(), prefix_.data() + pos_, n);
        pos_ += n;
        return n;
      }
    }
    return conn_->Read(buf);
  }

 private:
  std::mutex mu_;  // guards pos_
  std::string prefix_;
  size_t pos_ = 0;
};

// Hands a shared connection out as a unique one.
using SharedConn = net::ForwardingConn<std::shared_ptr<net::Conn>>;

const errs::Error& ListenerClosed() {
  static const errs::Error e = errs::New("listener closed");
  return e;
}

}  // namespace

errs::Result<std::unique_ptr<net::Conn>> RouteListener::Accept(const context::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || (offered_ != nullptr && !taken_) || ctx.Done(); });
  if (closed_) return errs::Unexpected(err_);
  if (offered_ == nullptr || taken_) return errs::Unexpected(ctx.Err());
  std::unique_ptr<net::Conn> conn = std::move(*offered_);
  taken_ = true;
  cv_.notify_all();
  return conn;
}

bool RouteListener::HandOver(std::unique_ptr<net::Conn>& conn) {
  std::unique_lock lock(mu_);
  // One hand-over at a time, as over an unbuffered channel.
  cv_.wait(lock, [&] { return closed_ || offered_ == nullptr; });
  if (closed_) return false;
  offered_ = &conn;
  taken_ = false;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || taken_; });
  bool ok = taken_;
  offered_ = nullptr;
  taken_ = false;
  cv_.notify_all();
  return ok;
}

void RouteListener::CloseWith(errs::Error err) {
  std::function<void()> on_close;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = err ? err : ListenerClosed();
    on_close = std::move(on_close_);
    cv_.notify_all();
  }
  if (on_close) on_close();
}

errs::Error RouteListener::Close() {
  CloseWith({});
  return {};
}

bool RouteListener::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

ListenMux::ListenMux(std::unique_ptr<net::Listener> base, size_t prefix_len, MuxOptions opts)
    : base_(std::move(base)), prefix_len_(prefix_len), opts_(opts), addr_(base_->Addr()) {
  def_ = std::shared_ptr<RouteListener>(new RouteListener(addr_, nullptr));
}

ListenMux::~ListenMux() {
  // A destructor has no one to report to; route listeners only mark themselves closed.
  (void)def_->Close();
  std::map<std::string, std::shared_ptr<RouteListener>> routes;
  {
    std::lock_guard lock(mu_);
    routes.swap(routes_);
  }
  for (auto& [h, r] : routes) (void)r->Close();
}

std::unique_ptr<ListenMux> NewListenMux(std::unique_ptr<net::Listener> base, size_t prefix_len, MuxOptions opts) {
  return std::make_unique<ListenMux>(std::move(base), prefix_len, opts);
}

std::shared_ptr<RouteListener> ListenMux::Route(std::string_view header) {
  if (header.size() != prefix_len_) {
    std::fprintf(stderr, "invalid prefix: has %zu but needs %zu bytes\n", header.size(), prefix_len_);
    std::abort();
  }
  std::lock_guard lock(mu_);
  std::string key(header);
  if (auto it = routes_.find(key); it != routes_.end()) return it->second;
  std::shared_ptr<RouteListener> l;
  // A closed route leaves the table, so a later Route makes a fresh listener.
  l = std::shared_ptr<RouteListener>(new RouteListener(addr_, [this, key] {
    std::lock_guard lk(mu_);
    auto it = routes_.find(key);
    if (it != routes_.end() && it->second->Closed()) routes_.erase(it);
  }));
  routes_[key] = l;
  return l;
}

errs::Error ListenMux::Run(const context::Context& ctx) {
  // Ending the context closes the base listener, which ends the accept loop without an error.
  std::atomic<bool> by_context{false};
  auto reg = ctx.OnDone([&] {
    by_context = true;
    (void)base_->Close();  // only ends the accept loop, which sees by_context
  });

  struct Router {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Router> routers;
  uint64_t next_id = 0;
  errs::Error err;
  while (true) {
    auto conn = base_->Accept(ctx);
    if (!conn) {
      if (!by_context.load() && !ctx.Done() && net::IsTemporary(conn.error())) {
        // Out of descriptors and the like: give the process a moment and go on serving.
        (void)ctx.WaitFor(opts_.accept_backoff);
        if (!ctx.Done()) continue;
      }
      if (!by_context.load() && !ctx.Done()) err = conn.error();
      break;
    }
    std::shared_ptr<net::Conn> c(std::move(*conn));
    uint64_t id = next_id++;
    {
      std::lock_guard lock(mu_);
      pending_[id] = c;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = threads::Start([this, id, c, done] {
      RouteConn(id, c);
      done->store(true);
    });
    if (t) {
      routers.push_back(Router{std::move(*t), done});
    } else {
      // Out of threads: this connection is refused, the mux goes on.
      {
        std::lock_guard lock(mu_);
        pending_.erase(id);
      }
      (void)c->Close();  // refused: the log below is the report
      if (opts_.log_refused) opts_.log_refused(t.error());
    }
    // Join the routing threads that have finished, so a long run does not collect them.
    std::erase_if(routers, [](Router& r) {
      if (!r.done->load()) return false;
      r.thread.join();
      return true;
    });
  }
  reg.Stop();
  (void)base_->Close();  // the loop has ended; what ended it is the error to report

  std::vector<std::shared_ptr<RouteListener>> routes;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [id, c] : pending_) (void)c->Close();  // a peer that never sends its header; wakes its router
    for (auto& [h, r] : routes_) routes.push_back(r);
  }
  for (auto& r : routes) r->CloseWith(err);
  def_->CloseWith(err);
  for (auto& r : routers) r.thread.join();
  return err;
}

void ListenMux::RouteConn(uint64_t id, std::shared_ptr<net::Conn> conn) {
  // A peer that never finishes its header is closed when the time-out fires; its read then fails.
  std::optional<context::Context> timeout_ctx;
  std::optional<context::CancelFunc> cancel;
  std::optional<context::Registration> timeout_reg;
  if (opts_.header_timeout.count() > 0) {
    auto [tctx, tcancel] = context::WithTimeout(context::Background(), opts_.header_timeout);
    timeout_ctx.emplace(tctx);
    cancel.emplace(std::move(tcancel));
    timeout_reg.emplace(timeout_ctx->OnDone([conn] { (void)conn->Close(); }));  // the header read then fails
  }
  std::string header(prefix_len_, '\0');
  size_t got = 0;
  bool ok = true;
  while (got < prefix_len_) {
    auto n = conn->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(header.data()) + got, prefix_len_ - got));
    if (!n) {
      ok = false;
      break;
    }
    got += *n;
  }
  timeout_reg.reset();  // once this returns, the time-out can no longer close the connection
  if (cancel) (*cancel)();
  std::shared_ptr<RouteListener> target;
  {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    if (ok && !stopped_) {
      auto it = routes_.find(header);
      target = it != routes_.end() ? it->second : def_;
    }
  }
  if (!target) {
    (void)conn->Close();  // no route takes it: turned away
    return;
  }
  std::unique_ptr<net::Conn> handed;
  if (target == def_) {
    handed = std::make_unique<PrefixConn>(header, conn);
  } else {
    handed = std::make_unique<SharedConn>(conn);
  }
  if (!target->HandOver(handed)) (void)conn->Close();  // the route has closed: turned away
}

errs::Result<size_t> HeaderConn::Write(std::span<const uint8_t> data) {
  std::unique_lock lock(mu_);
  if (sent_) {
    lock.unlock();
    return conn_->Write(data);
  }
  sent_ = true;
  std::vector<uint8_t> buf(header_.begin(), header_.end());
  buf.insert(buf.end(), data.begin(), data.end());
  auto n = conn_->Write(buf);
  if (!n) return errs::Unexpected(n.error());
  return *n > header_.size() ? *n - header_.size() : 0;
}

std::unique_ptr<net::Conn> NewHeaderConn(std::unique_ptr<net::Conn> conn, std::string header) {
  return std::make_unique<HeaderConn>(std::move(conn), std::move(header));
}

}  // namespace vrelmigrate
