#include "vrel/vrelserver/loopconn.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <optional>

#include "vrel/vrelcache/cache.h"
#include "vrel/vrelctx/tracker.h"
#include "vrel/vrelmanager/machine.h"
#include "vrel/vrelmetadata/metadata.h"
#include "vrel/vrelserver/server.h"

namespace vrelserver {

namespace {

constexpr size_t kReadBuf = 64 * 1024;
constexpr int kReadsPerWake = 4;
// While this much waits for a peer that does not read, the connection stops reading, so a peer
// that pipelines calls and never takes the answers cannot grow the buffer.
constexpr size_t kMaxBacklog = 4 << 20;
// Buffer capacity an idle connection keeps (a unary call's bytes fit); what one large call
// grew beyond it is given back once the connection is idle again.
constexpr size_t kKeepIdle = 16 * 1024;

void ShrinkEmpty(std::vector<uint8_t>& v) {
  if (v.empty() && v.capacity() > kKeepIdle) std::vector<uint8_t>().swap(v);
}

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

const errs::Error& ErrWouldBlock() {
  static const errs::Error e = vrel::kInternalError.New("a receive that must wait cannot run on the event loop");
  return e;
}

}  // namespace

class LoopStream;

// One connection on its loop. Owns itself (self_) from Start until it has ended and no worker
// runs its call any more.
class LoopConn final : public loop::Watcher, public std::enable_shared_from_this<LoopConn> {
 public:
  LoopConn(Server& srv, loop::Loop& loop, int fd, std::unique_ptr<net::Conn> conn, std::unique_ptr<Codec> codec)
      : srv_(srv), loop_(loop), fd_(fd), conn_(std::move(conn)), codec_(std::move(codec)),
        machine_(vrelmanager::Role::kServer, srv.opts_.Manager) {}
  // A connection fed through a pipe instead of a socket.
  LoopConn(Server& srv, loop::Loop& loop, std::unique_ptr<Pipe> pipe)
      : srv_(srv), loop_(loop), fd_(-1), pipe_(std::move(pipe)), codec_(std::make_unique<PlainCodec>()),
        machine_(vrelmanager::Role::kServer, srv.opts_.Manager) {}

  void Start(const context::Context& parent) {
    self_ = shared_from_this();
    std::tie(ctx_, cancel_) = context::WithCancel(parent);
    cache_ = std::make_shared<vrelcache::Cache>();
    // What every call's context carries: the cache and the transport; it ends only with the
    // call (values only from here).
    base_ = context::WithoutCancel(vrelcache::WithContext(ctx_, cache_));
    vrel::Transport* tr = pipe_ ? pipe_->Transport() : codec_->Transport();
    if (tr) base_ = context::WithValue(base_, &vrelctx::kTransportKey, tr);
    if (pipe_) {
      pipe_->Start([w = weak_from_this()] {
        if (auto c = w.lock()) c->OnReady(EPOLLIN | EPOLLOUT);
      });
      interest_ = EPOLLIN;
    } else {
      int flags = ::fcntl(fd_, F_GETFL);
      if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
      if (errs::Error err = loop_.Watch(fd_, EPOLLIN | EPOLLRDHUP, this)) {
        machine_.Terminate(err);
        Process();
        return;
      }
      watched_ = true;
      interest_ = EPOLLIN | EPOLLRDHUP;
    }
    // The connection's one wake-up: its context ending reaches the loop.
    done_reg_ = ctx_.OnDone([w = weak_from_this(), lp = &loop_] {
      lp->Post([w] {
        if (auto c = w.lock()) c->OnContextDone();
      });
    });
    if (errs::Error err = machine_.Accept(Now())) machine_.Terminate(err);
    // What the handshake left behind (bytes fed to TLS after its Finished, Noise's payload).
    if (errs::Error err = codec_->Decode({}, plain_, wire_)) machine_.ReadFailed(err);
    Feed();
    Process();
  }

  void OnReady(uint32_t events) override {
    auto keep = shared_from_this();
    if (events & EPOLLOUT) WriteWire();
    if (ended_) return;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) ReadSocket();
    Process();
  }

  // Runs fn on the loop: at once when called there, else posted and waited for (a worker's
  // stream operation); the machine then goes on with what fn changed.
  template <class F>
  void OnLoop(F&& fn) {
    if (loop_.InLoopThread()) {
      fn();
      return;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    loop_.Post([&, keep = shared_from_this()] {
      fn();
      if (!ended_) Process();
      std::lock_guard lock(mu);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }

  // A worker's receive found nothing yet: waits until the stream can be received from again.
  void WaitReceivable() {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    OnLoop([&] {
      // Ended since the receive found nothing: End woke nobody, and nothing will.
      if (ended_) {
        std::lock_guard lock(mu);
        woken = true;
        return;
      }
      recv_wake_ = [&] {
        std::lock_guard lock(mu);
        woken = true;
        cv.notify_one();
      };
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return woken; });
  }

  vrelmanager::Machine& machine() { return machine_; }

 private:
  friend class LoopStream;

  static vrelmanager::TimePoint Now() { return std::chrono::steady_clock::now(); }

  // The machine takes input and the peer is not too far behind on answers.
  bool WantsRead() { return machine_.WantsInput() && Backlog() < kMaxBacklog; }

  void ReadSocket() {
    if (pipe_) return ReadPipe();
    for (int i = 0; i < kReadsPerWake && !ended_ && WantsRead(); ++i) {
      uint8_t buf[kReadBuf];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        if (errs::Error err = codec_->Decode(std::span<const uint8_t>(buf, static_cast<size_t>(n)), plain_, wire_)) {
          Feed();
          machine_.ReadFailed(err);
          return;
        }
        Feed();
        if (static_cast<size_t>(n) < sizeof buf) return;
        continue;
      }
      if (n == 0) {
        errs::Error err = codec_->DecodeEof(plain_);
        Feed();
        machine_.ReadFailed(err);
        return;
      }
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) return;
      machine_.ReadFailed(errs::Newf("read {}->{}: {}", conn_->LocalAddr(), conn_->RemoteAddr(), std::strerror(errno)));
      return;
    }
  }

  void ReadPipe() {
    for (int i = 0; i < kReadsPerWake && !ended_ && WantsRead(); ++i) {
      uint8_t buf[kReadBuf];
      errs::Result<size_t> n = pipe_->Read(buf);
      if (!n) {
        errs::Error err = errs::Is(n.error(), errs::Eof()) ? codec_->DecodeEof(plain_) : n.error();
        Feed();
        machine_.ReadFailed(err);
        return;
      }
      if (*n == 0) return;
      plain_.insert(plain_.end(), buf, buf + *n);
      Feed();
    }
    // Stopped with bytes perhaps left in the pipe: go on in the next turn.
    if (!ended_ && WantsRead()) PostReady();
  }

  void PostReady() {
    loop_.Post([w = weak_from_this()] {
      if (auto c = w.lock()) c->OnReady(EPOLLIN | EPOLLOUT);
    });
  }

  void Feed() {
    if (plain_.empty()) return;
    machine_.Received(plain_);
    plain_.clear();
  }

  size_t Backlog() const { return wire_.size() - wire_pos_; }

  // Drives the machine until nothing changes: output to the wire, events, the next call.
  void Process() {
    auto keep = shared_from_this();
    while (!ended_) {
      bool progressed = false;
      std::span<const uint8_t> out = machine_.Output();
      if (!out.empty()) {
        size_t n = out.size();
        if (errs::Error err = codec_->Encode(out, wire_)) {
          machine_.WriteFailed(err);
        } else {
          // Handed to the wire buffer, which keeps the order: written as far as the machine goes.
          machine_.Written(n);
        }
        progressed = true;
      }
      machine_.TakeEvents(events_);
      for (vrelmanager::Event& ev : events_) {
        progressed = true;
        HandleEvent(ev);
      }
      events_.clear();
      if (ended_) return;
      if (call_ && !running_ && (call_->ReceiveReady() || call_->IsTerminated())) {
        Dispatch();
        progressed = true;
      }
      if (running_ && call_->IsTerminated()) call_cancel_();
      if (running_ && recv_wake_ && (call_->ReceiveReady() || call_->IsTerminated() || machine_.Terminated())) {
        auto wake = std::move(recv_wake_);
        recv_wake_ = nullptr;
        wake();
      }
      if (!progressed) break;
    }
    if (ended_) return;
    WriteWire();
    if (ended_) return;
    ArmTimer();
    UpdateInterest();
    if (!trimmed_ && !call_ && Backlog() == 0) Trim();
  }

  // Once per call, when it is over and written (and after the handshake): what an idle
  // connection need not keep goes.
  void Trim() {
    trimmed_ = true;
    codec_->Trim();
    machine_.Trim(kKeepIdle);
    ShrinkEmpty(plain_);
    ShrinkEmpty(wire_);
  }

  void HandleEvent(vrelmanager::Event& ev) {
    using T = vrelmanager::Event::Type;
    switch (ev.type) {
      case T::kInvoked:
        call_ = ev.stream;
        call_md_ = std::move(ev.md);
        break;
      case T::kReceivable:
        break;
      case T::kFinished:
        // The peer cancelled the call or went away: a handler on a worker learns it at once.
        if (running_ && ev.stream == call_) call_cancel_();
        break;
      case T::kAcceptFailed:
        // Bad invoke metadata, the inactivity time-out: as a failed NewServerStream, this ends
        // the connection.
        machine_.Terminate(ev.err);
        break;
      case T::kTerminated:
        End();
        break;
    }
  }

  void Dispatch();
  void CallDone(const errs::Error& err);

  void OnContextDone() {
    ctx_done_ = true;
    call_cancel_();
    if (!running_) {
      machine_.StopAccept();
      machine_.Terminate(vrelmanager::kManagerClosed.New("Close called"));
    }
    if (!ended_) Process();
  }

  void WriteWire() {
    if (pipe_) return WritePipe();
    while (wire_pos_ < wire_.size()) {
      ssize_t n = ::send(fd_, wire_.data() + wire_pos_, wire_.size() - wire_pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        wire_pos_ += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) return;
      machine_.WriteFailed(errs::Newf("write {}->{}: {}", conn_->LocalAddr(), conn_->RemoteAddr(), std::strerror(errno)));
      machine_.TakeEvents(events_);
      events_.clear();
      End();
      return;
    }
    wire_.clear();
    wire_pos_ = 0;
  }

  void WritePipe() {
    while (wire_pos_ < wire_.size()) {
      errs::Result<size_t> n = pipe_->Write(std::span<const uint8_t>(wire_).subspan(wire_pos_));
      if (!n) {
        machine_.WriteFailed(n.error());
        machine_.TakeEvents(events_);
        events_.clear();
        End();
        return;
      }
      if (*n == 0) return;  // the send window is full: the pipe's ready follows
      wire_pos_ += *n;
    }
    wire_.clear();
    wire_pos_ = 0;
  }

  void ArmTimer() {
    std::optional<vrelmanager::TimePoint> at = machine_.NextDeadline();
    if (at == timer_at_) return;
    loop_.Cancel(timer_);
    timer_ = 0;
    timer_at_ = at;
    if (!at) return;
    timer_ = loop_.At(*at, [this] {
      timer_ = 0;
      timer_at_.reset();
      machine_.Tick(Now());
      Process();
    });
  }

  void UpdateInterest() {
    uint32_t want = EPOLLRDHUP;
    if (WantsRead()) want |= EPOLLIN;
    if (Backlog() > 0) want |= EPOLLOUT;
    if (pipe_) {
      // Input the machine did not want may be waiting in the pipe, which will not tell again.
      if ((want & EPOLLIN) && !(interest_ & EPOLLIN) && pipe_->Readable()) PostReady();
      interest_ = want;
      return;
    }
    if (want == interest_ || !watched_) return;
    interest_ = want;
    if (errs::Error err = loop_.Rearm(fd_, want)) {
      machine_.Terminate(err);
      End();
    }
  }

  // The connection is over: the last bytes go out if the socket takes them, it is closed, and
  // it leaves the server once no worker runs its call.
  void End() {
    if (ended_) return;
    ended_ = true;
    loop_.Cancel(timer_);
    timer_ = 0;
    codec_->Shutdown(wire_);
    errs::Error close_err;
    if (pipe_) {
      if (wire_pos_ < wire_.size()) {
        (void)pipe_->Write(std::span<const uint8_t>(wire_).subspan(wire_pos_));
      }
      close_err = pipe_->Close();
    } else {
      if (wire_pos_ < wire_.size()) {
        (void)::send(fd_, wire_.data() + wire_pos_, wire_.size() - wire_pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (watched_) loop_.Unwatch(fd_);
      watched_ = false;
      close_err = conn_->Close();
    }
    if (srv_.opts_.Log) srv_.opts_.Log(errs::Combine({machine_.TermErr(), close_err}));
    cancel_();
    call_cancel_();
    cache_->Clear();
    if (recv_wake_) {
      auto wake = std::move(recv_wake_);
      recv_wake_ = nullptr;
      wake();
    }
    MaybeRelease();
  }

  void MaybeRelease() {
    if (!ended_ || running_ || released_) return;
    released_ = true;
    done_reg_ = context::Registration();
    srv_.LoopConnEnded();
    self_.reset();  // the caller holds its own reference until it returns
  }

  Server& srv_;
  loop::Loop& loop_;
  const int fd_;  // owned by conn_; -1 for a pipe
  std::unique_ptr<net::Conn> conn_;
  std::unique_ptr<Pipe> pipe_;  // instead of fd_ and conn_
  std::unique_ptr<Codec> codec_;
  vrelmanager::Machine machine_;
  std::shared_ptr<LoopConn> self_;

  context::Context ctx_;  // the connection's: a child of the server's
  context::CancelFunc cancel_;
  context::Registration done_reg_;
  std::shared_ptr<vrelcache::Cache> cache_;
  context::Context base_;  // values every call's context carries
  bool ctx_done_ = false;

  std::vector<vrelmanager::Event> events_;
  vrelmanager::StreamRef call_;  // the invoked call not yet answered
  vrelmetadata::Metadata call_md_;
  bool running_ = false;                // its handler runs (on a worker)
  context::CancelFunc call_cancel_;     // a worker call's context (a no-op for a call on the loop)
  std::function<void()> recv_wake_;     // a worker waits to receive

  std::vector<uint8_t> plain_;  // decoded, for the machine
  std::vector<uint8_t> wire_;   // encoded, for the socket
  size_t wire_pos_ = 0;
  bool watched_ = false;
  uint32_t interest_ = 0;
  loop::TimerID timer_ = 0;
  std::optional<vrelmanager::TimePoint> timer_at_;
  bool ended_ = false;
  bool released_ = false;
  bool trimmed_ = false;  // Trim ran since the last call was dispatched
};

// The handler's view of a call on a loop connection. Every operation runs on the loop.
class LoopStream final : public vrel::Stream {
 public:
  LoopStream(LoopConn& c, vrelmanager::StreamRef st, context::Context ctx, bool on_worker)
      : c_(c), st_(std::move(st)), ctx_(std::move(ctx)), on_worker_(on_worker) {}

  errs::Error Close() override { return Op([&] { return c_.machine_.Close(*st_); }); }
  errs::Error CloseSend() override { return Op([&] { return c_.machine_.CloseSend(*st_); }); }
  context::Context Context() const override { return ctx_; }
  errs::Error MsgRecv(vrel::Message& msg, const vrel::Encoding& enc) override {
    for (;;) {
      errs::Error result;
      bool wait = false;
      c_.OnLoop([&] {
        vrelmanager::RecvResult r = c_.machine_.Receive(*st_);
        switch (r.status) {
          case vrelmanager::RecvResult::Status::kMessage:
            result = enc.Unmarshal(r.data, msg);
            c_.machine_.ReceiveDone(*st_);
            break;
          case vrelmanager::RecvResult::Status::kClosed:
            result = r.err;
            break;
          case vrelmanager::RecvResult::Status::kWait:
            wait = true;
            break;
        }
      });
      if (!wait) return result;
      if (!on_worker_) {
        c_.OnLoop([&] { c_.machine_.ReceiveDone(*st_); });
        return ErrWouldBlock();
      }
      c_.WaitReceivable();
    }
  }
  errs::Error MsgSend(const vrel::Message& msg, const vrel::Encoding& enc) override {
    return Op([&] { return c_.machine_.MsgSend(*st_, msg, enc, false); });
  }
  errs::Error MsgSendLast(const vrel::Message& msg, const vrel::Encoding& enc) override {
    return Op([&] { return c_.machine_.MsgSend(*st_, msg, enc, true); });
  }
  errs::Error SendError(const errs::Error& err) {
    return Op([&] { return c_.machine_.SendError(*st_, err); });
  }

 private:
  template <class F>
  errs::Error Op(F&& f) {
    errs::Error err;
    c_.OnLoop([&] { err = f(); });
    return err;
  }

  LoopConn& c_;
  vrelmanager::StreamRef st_;
  context::Context ctx_;
  bool on_worker_;
};

namespace {

// A call as the RPC server serves it: the handler's error goes back as an error packet, else
// the sending side is closed; only a failure of either ends the connection.
errs::Error Serve(vrel::Handler& handler, LoopStream& stream, std::string_view rpc) {
  if (errs::Error err = handler.HandleRPC(stream, rpc)) return stream.SendError(err);
  return stream.CloseSend();
}

}  // namespace

void LoopConn::Dispatch() {
  running_ = true;
  trimmed_ = false;
  vrelmanager::StreamRef st = call_;
  context::Context cctx = base_;
  for (auto& [k, v] : call_md_) cctx = vrelmetadata::Add(cctx, k, v);
  call_md_.clear();
  const std::string& rpc = st->RPC();
  if (srv_.workers_ != nullptr && srv_.opts_.RunsLong && srv_.opts_.RunsLong(rpc)) {
    auto [wctx, wcancel] = context::WithCancel(cctx);
    call_cancel_ = wcancel;
    if (ctx_done_ || st->IsTerminated()) wcancel();
    bool submitted = srv_.workers_->Submit([keep = shared_from_this(), st, wctx = wctx] {
      LoopStream stream(*keep, st, wctx, true);
      errs::Error err = Serve(keep->srv_.handler_, stream, st->RPC());
      keep->loop_.Post([keep, err] {
        keep->CallDone(err);
        if (!keep->ended_) keep->Process();
      });
    });
    if (submitted) return;
    call_cancel_ = context::CancelFunc();
  }
  LoopStream stream(*this, st, cctx, false);
  CallDone(Serve(srv_.handler_, stream, rpc));
}

void LoopConn::CallDone(const errs::Error& err) {
  running_ = false;
  call_cancel_ = context::CancelFunc();
  call_.reset();
  if (ended_) return MaybeRelease();
  if (err) {
    // The error packet or the close could not be sent: the connection ends.
    machine_.Terminate(vrelmanager::kManagerClosed.New("Close called"));
    return;
  }
  if (ctx_done_) {
    machine_.Terminate(vrelmanager::kManagerClosed.New("Close called"));
    return;
  }
  if (errs::Error aerr = machine_.Accept(Now())) machine_.Terminate(aerr);
}

// ---- Server's side ------------------------------------------------------------------------------

void Server::ServeOnLoop(const context::Context& ctx, loop::Loop& loop, int fd, std::unique_ptr<net::Conn> conn,
                         std::unique_ptr<Codec> codec) {
  LoopConnStarted();
  auto c = std::make_shared<LoopConn>(*this, loop, fd, std::move(conn), std::move(codec));
  c->Start(ctx);
}

void Server::ServeOnLoop(const context::Context& ctx, loop::Loop& loop, std::unique_ptr<Pipe> pipe) {
  LoopConnStarted();
  auto c = std::make_shared<LoopConn>(*this, loop, std::move(pipe));
  c->Start(ctx);
}

void Server::LoopConnStarted() {
  mutex::Lock lock(loop_mu_);
  ++loop_conns_;
}

void Server::LoopConnEnded() {
  mutex::Lock lock(loop_mu_);
  if (--loop_conns_ == 0) loop_cv_.notify_all();
}

void Server::WaitLoopConns() {
  mutex::Lock lock(loop_mu_);
  while (loop_conns_ > 0) lock.Wait(loop_cv_);
}

size_t Server::LoopConns() {
  mutex::Lock lock(loop_mu_);
  return loop_conns_;
}

}  // namespace vrelserver
