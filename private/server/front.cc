#include "private/server/front.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/netutil/netutil.h"
#include "platform/metrics/metrics.h"
#include "private/server/server.h"
#include "vrel/vrelmigrate/vrelmigrate.h"

namespace server {

namespace {

metrics::Scope& Scope() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("server");
  return scope;
}

constexpr size_t kHeaderLen = 8;
constexpr size_t kReadChunk = 16 * 1024 + 512;  // one full TLS record with its overhead
constexpr size_t kHelloChunk = 4096;
constexpr int kAcceptBatch = 64;  // accepts per wake-up, so one port cannot hold its loop

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

// ---- the routes' codecs ------------------------------------------------------------------------

errs::Result<size_t> TLSPeer::Read(std::span<uint8_t>) {
  return errs::Unexpected(kError.New("the connection is read by its event loop"));
}

errs::Result<size_t> TLSPeer::Write(std::span<const uint8_t>) {
  return errs::Unexpected(kError.New("the connection is written by its event loop"));
}

namespace {

class TLSCodec final : public vrelserver::Codec {
 public:
  explicit TLSCodec(std::unique_ptr<tls::Engine> e) : e_(std::move(e)), peer_(e_->PeerCertificates()) {}

  errs::Error Decode(std::span<const uint8_t> in, std::vector<uint8_t>& plain, std::vector<uint8_t>& wire) override {
    e_->Feed(in);
    errs::Error err = Drain(plain);
    // Reading may queue output: alerts, key-update answers.
    e_->TakeOutput(wire);
    return err;
  }
  errs::Error DecodeEof(std::vector<uint8_t>& plain) override {
    e_->FeedEof();
    errs::Error err = Drain(plain);
    return err ? err : errs::Eof();
  }
  errs::Error Encode(std::span<const uint8_t> plain, std::vector<uint8_t>& wire) override {
    errs::Error err = e_->Write(plain);
    e_->TakeOutput(wire);
    return err;
  }
  void Shutdown(std::vector<uint8_t>& wire) override {
    e_->Shutdown();
    e_->TakeOutput(wire);
  }
  vrel::Transport* Transport() override { return &peer_; }
  void Trim() override { e_->Trim(); }

 private:
  // Reads what the input fed so far holds, through a buffer on the stack: a resize of `plain`
  // by a whole record would zero it on every call, and a buffer kept per connection would
  // cost every idle connection a record's size.
  errs::Error Drain(std::vector<uint8_t>& plain) {
    uint8_t buf[kReadChunk];
    do {
      auto n = e_->Read(buf);
      if (!n) return n.error();
      if (*n == 0) return {};
      plain.insert(plain.end(), buf, buf + *n);
    } while (e_->HasBufferedInput());
    return {};
  }

  std::unique_ptr<tls::Engine> e_;
  TLSPeer peer_;
};

class NoiseCodec final : public vrelserver::Codec {
 public:
  explicit NoiseCodec(noise::Accepted a) : a_(std::move(a)) {}

  errs::Error Decode(std::span<const uint8_t> in, std::vector<uint8_t>& plain, std::vector<uint8_t>&) override {
    if (!a_.payload.empty()) {
      // What message 1 carried comes first.
      plain.insert(plain.end(), a_.payload.begin(), a_.payload.end());
      a_.payload = {};
    }
    in_.insert(in_.end(), in.begin(), in.end());
    size_t at = 0;
    errs::Error err;
    while (in_.size() - at >= noise::kFrameHeader) {
      auto len = noise::FrameLength(std::span<const uint8_t, noise::kFrameHeader>(in_.data() + at, noise::kFrameHeader));
      if (!len) {
        err = len.error();
        break;
      }
      if (in_.size() - at - noise::kFrameHeader < *len) break;
      // An empty transport message decrypts to nothing and is skipped.
      err = a_.transport.recv.Decrypt({}, std::span<const uint8_t>(in_.data() + at + noise::kFrameHeader, *len), &plain);
      if (err) break;
      at += noise::kFrameHeader + *len;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(at));
    return err;
  }
  errs::Error DecodeEof(std::vector<uint8_t>&) override {
    return in_.empty() ? errs::Eof() : errs::New("unexpected EOF");
  }
  errs::Error Encode(std::span<const uint8_t> plain, std::vector<uint8_t>& wire) override {
    for (size_t off = 0; off < plain.size();) {
      size_t n = std::min(plain.size() - off, noise::kMaxPlaintext);
      ct_.clear();
      if (auto err = a_.transport.send.Encrypt({}, plain.subspan(off, n), &ct_)) return err;
      if (auto err = noise::AppendFrame(wire, ct_)) return err;
      off += n;
    }
    return {};
  }
  void Trim() override {
    // What one large call grew goes once the connection is idle.
    constexpr size_t kKeep = 16 * 1024;
    if (in_.empty() && in_.capacity() > kKeep) std::vector<uint8_t>().swap(in_);
    if (ct_.capacity() > kKeep) std::vector<uint8_t>().swap(ct_);
  }

 private:
  noise::Accepted a_;
  std::vector<uint8_t> in_;  // frames not yet whole
  std::vector<uint8_t> ct_;
};

}  // namespace

std::unique_ptr<vrelserver::Codec> NewTLSCodec(std::unique_ptr<tls::Engine> engine) {
  return std::make_unique<TLSCodec>(std::move(engine));
}

std::unique_ptr<vrelserver::Codec> NewNoiseCodec(noise::Accepted accepted) {
  return std::make_unique<NoiseCodec>(std::move(accepted));
}

// ---- Acceptor ---------------------------------------------------------------------------------

class Front::Acceptor final : public loop::Watcher {
 public:
  Acceptor(Front& f, std::shared_ptr<const Port> port, std::function<void(errs::Error)> on_fail)
      : f_(f), loop_(f.pool_.At(0)), port_(std::move(port)), on_fail_(std::move(on_fail)) {}

  void Resume() {
    if (f_.shut_.load()) return;
    if (errs::Error err = loop_.Watch(port_->fd, EPOLLIN, this)) {
      on_fail_(err);
      return;
    }
    watching_ = true;
  }

  void Stop() {
    if (watching_) loop_.Unwatch(port_->fd);
    watching_ = false;
    loop_.Cancel(backoff_);
    backoff_ = 0;
  }

  void OnReady(uint32_t) override {
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = ::accept4(port_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (WouldBlock(e)) return;
        if (e == EINTR) continue;
        errs::Error err = net::AcceptError(e, port_->network, port_->addr);
        Stop();
        if (net::IsTemporary(err)) {
          // Out of descriptors and the like: give the process a moment, then accept again.
          backoff_ = loop_.After(f_.opts_.accept_backoff, [this] {
            backoff_ = 0;
            Resume();
          });
          return;
        }
        on_fail_(err);
        return;
      }
      Scope().GetMeter("incoming_connection", {{"kind", "tcp"}}).Mark();
      // The TCP user time-out has no setter on this platform, so no connection is dropped for it.
      std::unique_ptr<net::Conn> conn = netutil::TrackClose(net::Accepted(fd, port_->network));
      size_t li = f_.Place();
      if (li == 0) {
        f_.Start(0, port_, fd, std::move(conn));
        continue;
      }
      f_.incoming_[li].fetch_add(1, std::memory_order_relaxed);
      auto holder = std::make_shared<std::unique_ptr<net::Conn>>(std::move(conn));
      f_.pool_.At(li).Post([f = &f_, li, port = port_, fd, holder] {
        f->Start(li, port, fd, std::move(*holder));
        f->incoming_[li].fetch_sub(1, std::memory_order_relaxed);
      });
    }
  }

 private:
  Front& f_;
  loop::Loop& loop_;
  const std::shared_ptr<const Port> port_;
  const std::function<void(errs::Error)> on_fail_;
  bool watching_ = false;
  loop::TimerID backoff_ = 0;
};

// ---- Conn: one connection's header and handshake ------------------------------------------------

class Front::Conn final : public loop::Watcher {
 public:
  Conn(Front& f, size_t li, std::shared_ptr<const Port> port, int fd, std::unique_ptr<net::Conn> conn)
      : f_(f), li_(li), loop_(f.pool_.At(li)), port_(std::move(port)), fd_(fd), conn_(std::move(conn)) {}

  void Begin() {
    if (loop_.Watch(fd_, EPOLLIN | EPOLLRDHUP, this)) {
      watched_ = false;
      Drop();
      return;
    }
    watched_ = true;
    if (f_.opts_.handshake_timeout.count() > 0) {
      timer_ = loop_.After(f_.opts_.handshake_timeout, [this] {
        timer_ = 0;
        Drop();
      });
    }
  }

  void OnReady(uint32_t events) override {
    if ((events & EPOLLOUT) && out_pos_ < out_.size()) {
      if (!Flush()) return;
      if (state_ == State::kFinishing) return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) Advance();
  }

  // Closes the connection; `this` is gone afterwards.
  void Drop() {
    Detach();
    (void)conn_->Close();
    f_.Forget(li_, this);
  }

 private:
  enum class State { kHeader, kHello, kTLS, kNoise, kFinishing };
  enum class Route { kTLS, kNoise, kPlain };

  void Detach() {
    if (watched_) loop_.Unwatch(fd_);
    watched_ = false;
    loop_.Cancel(timer_);
    timer_ = 0;
  }

  // Reads into buf; the count, 0 at end of input, or -1 when nothing is there (or the
  // connection failed: then `this` is gone and failed is set).
  ssize_t Recv(uint8_t* buf, size_t len, bool& failed) {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) return -1;
      failed = true;
      Drop();
      return -1;
    }
  }

  void Advance() {
    bool failed = false;
    switch (state_) {
      case State::kHeader: {
        ssize_t n = Recv(header_ + got_, kHeaderLen - got_, failed);
        if (failed || n < 0) return;
        if (n == 0) return Drop();  // fewer than 8 bytes, then the end: dropped silently
        got_ += static_cast<size_t>(n);
        if (got_ < kHeaderLen) return;
        return Routed();
      }
      case State::kHello: {
        size_t at = in_.size();
        in_.resize(at + kHelloChunk);
        ssize_t n = Recv(in_.data() + at, kHelloChunk, failed);
        if (failed) return;
        in_.resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0) return;
        if (n == 0) return Drop();
        auto scan = debounce::ScanClientHello(in_);
        if (!scan) return Drop();
        if (scan->end == 0) return;
        // Exactly the records that hold the ClientHello are validated, as they were sent.
        if (port_->validator(conn_->RemoteAddr(), std::span<const uint8_t>(in_.data(), scan->end))) return Drop();
        engine_->Feed(in_);
        in_ = {};
        state_ = State::kTLS;
        return StepTLS();
      }
      case State::kTLS: {
        uint8_t buf[kReadChunk];
        ssize_t n = Recv(buf, sizeof buf, failed);
        if (failed || n < 0) return;
        if (n == 0) {
          engine_->FeedEof();
        } else {
          engine_->Feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        }
        return StepTLS();
      }
      case State::kNoise: {
        size_t need = in_.size() < noise::kFrameHeader ? noise::kFrameHeader : noise::kFrameHeader + frame_len_;
        size_t at = in_.size();
        in_.resize(need);
        ssize_t n = Recv(in_.data() + at, need - at, failed);
        if (failed) return;
        in_.resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0) return;
        if (n == 0) return Drop();
        if (in_.size() == noise::kFrameHeader) {
          auto len = noise::FrameLength(std::span<const uint8_t, noise::kFrameHeader>(in_.data(), noise::kFrameHeader));
          if (!len) return Drop();
          frame_len_ = *len;
          if (frame_len_ > 0) return;
        }
        if (in_.size() < noise::kFrameHeader + frame_len_) return;
        auto accepted = noise::Respond(*port_->noise, std::span<const uint8_t>(in_).subspan(noise::kFrameHeader),
                                       port_->validator, conn_->RemoteAddr());
        if (!accepted) return Drop();
        in_ = {};
        out_ = std::move(accepted->reply);
        accepted_ = std::make_unique<noise::Accepted>(std::move(*accepted));
        return Finish();
      }
      case State::kFinishing:
        return;
    }
  }

  void Routed() {
    std::string_view header(reinterpret_cast<const char*>(header_), kHeaderLen);
    if (header == vrelmigrate::VRELHeader && port_->tls && port_->tls_serve) {
      engine_ = std::make_unique<tls::Engine>(port_->tls);
      route_ = Route::kTLS;
      state_ = port_->validator ? State::kHello : State::kTLS;
      if (state_ == State::kTLS) return StepTLS();  // a server waits for the ClientHello
      return;
    }
    if (header == vrelmigrate::VRELNoiseHeader && port_->noise && port_->noise_serve) {
      route_ = Route::kNoise;
      state_ = State::kNoise;
      return;
    }
    if (header == vrelmigrate::VRELHeader && port_->plain_serve) {
      route_ = Route::kPlain;
      return HandOver();
    }
    Drop();  // no route for this header: closed at once
  }

  void StepTLS() {
    auto step = engine_->Handshake();
    engine_->TakeOutput(out_);
    if (!step) {
      // The alert that refuses the peer, if the socket takes it now.
      if (out_pos_ < out_.size()) (void)::send(fd_, out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
      return Drop();
    }
    if (*step) return Finish();
    if (engine_->InputEof()) return Drop();  // the peer left inside the handshake
    if (out_pos_ < out_.size()) (void)Flush();
  }

  // The handshake is over: what is left to send goes out, then the connection is handed over.
  void Finish() {
    state_ = State::kFinishing;
    if (Flush()) {
      // Waiting for the socket to take the rest; the peer's next bytes wait for the RPC server.
      if (loop_.Rearm(fd_, EPOLLOUT)) Drop();
    }
  }

  // Sends what is pending. False when the connection is gone (failed, or handed over).
  bool Flush() {
    while (out_pos_ < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        out_pos_ += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) {
        if (!want_out_ && state_ != State::kFinishing) {
          want_out_ = true;
          if (loop_.Rearm(fd_, EPOLLIN | EPOLLRDHUP | EPOLLOUT)) {
            Drop();
            return false;
          }
        }
        return true;
      }
      Drop();
      return false;
    }
    out_.clear();
    out_pos_ = 0;
    if (state_ == State::kFinishing) {
      HandOver();
      return false;
    }
    if (want_out_) {
      want_out_ = false;
      if (loop_.Rearm(fd_, EPOLLIN | EPOLLRDHUP)) {
        Drop();
        return false;
      }
    }
    return true;
  }

  // Hands the connection, with its route's codec, to the RPC server of its route on this loop.
  void HandOver() {
    Detach();
    std::unique_ptr<vrelserver::Codec> codec;
    const Serve* to = nullptr;
    switch (route_) {
      case Route::kTLS:
        codec = NewTLSCodec(std::move(engine_));
        to = &port_->tls_serve;
        break;
      case Route::kNoise:
        codec = NewNoiseCodec(std::move(*accepted_));
        to = &port_->noise_serve;
        break;
      case Route::kPlain:
        codec = std::make_unique<vrelserver::PlainCodec>();
        to = &port_->plain_serve;
        break;
    }
    if (f_.shut_.load() || !*to) {
      (void)conn_->Close();
    } else {
      (*to)(loop_, fd_, std::move(conn_), std::move(codec));
    }
    f_.Forget(li_, this);
  }

  Front& f_;
  const size_t li_;
  loop::Loop& loop_;
  const std::shared_ptr<const Port> port_;
  const int fd_;  // owned by conn_
  std::unique_ptr<net::Conn> conn_;
  bool watched_ = false;
  bool want_out_ = false;  // EPOLLOUT is in the watched events
  loop::TimerID timer_ = 0;
  State state_ = State::kHeader;
  Route route_ = Route::kPlain;
  uint8_t header_[kHeaderLen];
  size_t got_ = 0;
  std::vector<uint8_t> in_;  // the ClientHello records, or the Noise frame, read so far
  size_t frame_len_ = 0;
  std::unique_ptr<tls::Engine> engine_;
  std::unique_ptr<noise::Accepted> accepted_;
  std::vector<uint8_t> out_;  // handshake bytes not yet sent
  size_t out_pos_ = 0;
};

// ---- Front ------------------------------------------------------------------------------------

Front::Front(loop::Pool& pool, FrontOptions opts)
    : pool_(pool), opts_(opts), pending_(pool.Size()), incoming_(new std::atomic<size_t>[pool.Size()]()) {}

size_t Front::Place() {
  size_t n = pool_.Size();
  if (opts_.conns_per_loop == 0) return next_.fetch_add(1, std::memory_order_relaxed) % n;
  size_t best = 0, best_load = SIZE_MAX;
  for (size_t li = 0; li < n; ++li) {
    size_t load = pool_.At(li).Watched() + incoming_[li].load(std::memory_order_relaxed);
    if (load < opts_.conns_per_loop) return li;
    if (load < best_load) {
      best = li;
      best_load = load;
    }
  }
  return best;
}

Front::~Front() {
  // The loops are stopped by now (or never ran): nothing else touches these.
  for (auto* a : acceptors_) delete a;
  acceptors_.clear();
  for (size_t li = 0; li < pending_.size(); ++li) {
    auto left = std::move(pending_[li]);
    for (Conn* c : left) {
      pending_[li].insert(c);
      c->Drop();
    }
  }
}

void Front::Listen(Port port, std::function<void(errs::Error)> on_fail) {
  int flags = ::fcntl(port.fd, F_GETFL);
  if (flags >= 0) ::fcntl(port.fd, F_SETFL, flags | O_NONBLOCK);
  auto p = std::make_shared<const Port>(std::move(port));
  pool_.At(0).Post([this, p, on_fail = std::move(on_fail)] {
    if (shut_.load()) return;
    auto* a = new Acceptor(*this, p, on_fail);
    acceptors_.push_back(a);
    a->Resume();
  });
}

void Front::Start(size_t li, std::shared_ptr<const Port> port, int fd, std::unique_ptr<net::Conn> conn) {
  if (shut_.load()) {
    (void)conn->Close();
    return;
  }
  auto* c = new Conn(*this, li, std::move(port), fd, std::move(conn));
  pending_[li].insert(c);
  pending_count_.fetch_add(1, std::memory_order_relaxed);
  c->Begin();
}

void Front::Forget(size_t li, Conn* c) {
  if (pending_[li].erase(c) > 0) pending_count_.fetch_sub(1, std::memory_order_relaxed);
  delete c;
}

void Front::Shutdown() {
  if (shut_.exchange(true)) return;
  std::mutex mu;
  std::condition_variable cv;
  size_t left = pool_.Size();
  for (size_t li = 0; li < pool_.Size(); ++li) {
    pool_.At(li).Post([&, li] {
      if (li == 0) {
        for (auto* a : acceptors_) {
          a->Stop();
          delete a;
        }
        acceptors_.clear();
      }
      auto conns = std::move(pending_[li]);
      pending_[li].clear();
      for (Conn* c : conns) {
        pending_[li].insert(c);
        c->Drop();
      }
      std::lock_guard lock(mu);
      if (--left == 0) cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return left == 0; });
}

errs::Result<uint64_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return errs::Unexpected(errs::Newf("getrlimit: {}", std::strerror(errno)));
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return errs::Unexpected(errs::Newf("setrlimit: {}", std::strerror(errno)));
    }
    rl = raised;
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace server
