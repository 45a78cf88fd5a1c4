#include "vrel/vrelmanager/manager.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vrel/vrelmetadata/metadata.h"

namespace vrelmanager {

using vrelwire::Kind;

namespace {

constexpr int kSmallPacketsBeforeShrink = 10;

bool ContainsLower(std::string text, std::string_view needle) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find(needle) != std::string::npos;
}

errs::Error ClosedIfReset(const errs::Error& err) {
  if (IsConnectionReset(err)) return vrel::kClosedError.Wrap(err);
  return err;
}

const std::shared_ptr<const vrelsignal::Signal>& SetSignal() {
  static const std::shared_ptr<const vrelsignal::Signal> sig = [] {
    auto s = std::make_shared<vrelsignal::Signal>();
    s->Set(errs::Error());
    return s;
  }();
  return sig;
}

}  // namespace

bool IsConnectionReset(const errs::Error& err) {
  if (!err) return false;
  std::string reset = std::strerror(ECONNRESET);
  std::ranges::transform(reset, reset.begin(), [](unsigned char c) { return std::tolower(c); });
  for (errs::Error e = err; e; e = e.Cause()) {
    const std::string& t = e.Text();
    if (ContainsLower(t, "connection reset by peer") ||
        ContainsLower(t, "connection was forcibly closed by the remote host") || ContainsLower(t, reset)) {
      return true;
    }
  }
  return false;
}

// Writes of the frame writer go to the transport; a failed write terminates the manager.
class Manager::TransportSink : public vrelwire::Sink {
 public:
  explicit TransportSink(Manager& m) : m_(m) {}
  errs::Result<size_t> Write(std::span<const uint8_t> data) override {
    auto n = m_.tr_->Write(data);
    if (!n) m_.Terminate(kManagerClosed.Wrap(ClosedIfReset(n.error())));
    return n;
  }

 private:
  Manager& m_;
};

class Manager::TransportSource : public vrelwire::Source {
 public:
  explicit TransportSource(vrel::Transport& tr) : tr_(tr) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override { return tr_.Read(buf); }

 private:
  vrel::Transport& tr_;
};

Manager::Manager(std::shared_ptr<vrel::Transport> tr, Options opts)
    : tr_(std::move(tr)),
      sink_(std::make_unique<TransportSink>(*this)),
      source_(std::make_unique<TransportSource>(*tr_)),
      wr_(*sink_, opts.WriterBufferSize),
      rd_(*source_, opts.Reader),
      opts_(std::move(opts)) {
  opts_.Stream.Internal.transport = tr_.get();
  reader_thread_ = std::thread([this] { ManageReader(); });
  stream_thread_ = std::thread([this] { ManageStreams(); });
}

Manager::~Manager() {
  Terminate(kManagerClosed.New("Close called"));
  reader_thread_.join();
  stream_thread_.join();
}

std::string Manager::String() const { return fmt::format("<man {}>", fmt::ptr(this)); }

void Manager::NotifyAll() {
  std::lock_guard lock(mu_);
  reader_w_.Notify();
  caller_w_.Notify();
  stream_w_.Notify();
}

context::Registration Manager::WakeOnDone(const context::Context& ctx) {
  return ctx.OnDone([this] { NotifyAll(); });
}

void Manager::Terminate(const errs::Error& err) {
  if (!term_.Set(err)) return;
  {
    std::lock_guard lock(mu_);
    terminated_ = true;
    reader_w_.Notify();
    caller_w_.Notify();
    stream_w_.Notify();
  }
  tport_.Set(tr_->Close());
}

errs::Error Manager::Close() {
  Terminate(kManagerClosed.New("Close called"));
  stream_.Wait();
  read_.Wait();
  tport_.Wait();
  return tport_.Err();
}

std::shared_ptr<const vrelsignal::Signal> Manager::Unblocked() const {
  auto cur = Current();
  if (!cur) return SetSignal();
  return std::shared_ptr<const vrelsignal::Signal>(cur, &cur->Finished());
}

// --- reader thread ---

void Manager::ManageReader() {
  std::vector<uint8_t> buf;
  int small = 0;
  while (!term_.IsSet()) {
    if (small > kSmallPacketsBeforeShrink) {
      std::vector<uint8_t>().swap(buf);
      small = 0;
    }
    size_t cap = buf.capacity();
    auto pkt = rd_.ReadPacketUsing(std::move(buf));
    if (!pkt) {
      Terminate(kManagerClosed.Wrap(ClosedIfReset(pkt.error())));
      break;
    }
    small = pkt->Data.size() < cap / 4 ? small + 1 : 0;
    if (!Dispatch(*pkt)) break;
    buf = std::move(pkt->Data);
  }
  read_.Set(errs::Error());
}

bool Manager::Dispatch(const vrelwire::Packet& pkt) {
  for (;;) {
    auto cur = Current();
    if (cur && pkt.Id.Stream == cur->ID()) {
      if (errs::Error err = cur->HandlePacket(pkt)) {
        Terminate(kManagerClosed.Wrap(err));
        return false;
      }
      return true;
    }
    if (cur && cur->ID() > pkt.Id.Stream) return true;  // late packet of an older stream

    // A newer stream starts: the current one is abandoned, unless its peer has sent all of its
    // side and only waits for the answer (a pipelined call), which is then still given.
    if (cur && !cur->RemoteClosed()) cur->Cancel(context::Canceled());
    if (pkt.kind == Kind::Invoke || pkt.kind == Kind::InvokeMetadata) return OfferInvoke(pkt);

    // A packet for a stream not installed yet (it follows its Invoke): wait for the stream.
    uint64_t cur_id = cur ? cur->ID() : 0;
    std::unique_lock lock(mu_);
    reader_w_.Wait(
        lock,
        [&] {
          if (terminated_) return true;
          auto now = Current();
          return now && now->ID() != cur_id;
        });
    if (terminated_) return false;
  }
}

bool Manager::OfferInvoke(const vrelwire::Packet& pkt) {
  std::unique_lock lock(mu_);
  offered_ = &pkt;
  // Wake the taker without holding the lock it needs first.
  lock.unlock();
  caller_w_.Notify();
  lock.lock();
  reader_w_.Wait(lock, [&] { return offered_ == nullptr || terminated_ || client_role_; });
  if (offered_ != nullptr) {
    offered_ = nullptr;
    bool client = client_role_ && !terminated_;
    lock.unlock();
    // Nothing on a client connection ever takes an invocation: waiting would hang it.
    if (client) Terminate(kManagerClosed.Wrap(vrel::kProtocolError.New("invoke on client connection")));
    return false;
  }
  reader_w_.Wait(lock, [&] { return pdone_; });
  pdone_ = false;
  return true;
}

// --- stream thread ---

void Manager::ManageStreams() {
  std::unique_lock lock(mu_);
  for (;;) {
    stream_w_.Wait(
        lock,
        [&] {
          if (state_ == WatchState::kIdle) return terminated_;
          return terminated_ || watch_.ctx.Done();
        });
    if (state_ == WatchState::kIdle) break;
    state_ = WatchState::kBusy;
    StreamInfo rec = watch_;
    bool terminated = terminated_;
    lock.unlock();
    HandleStreamEnd(rec, terminated);
    lock.lock();
    state_ = WatchState::kIdle;
    watch_ = StreamInfo{};
    context::Registration reg = std::move(watch_reg_);
    caller_w_.Notify();
    lock.unlock();
    reg.Stop();
    rec = StreamInfo{};
    lock.lock();
  }
  lock.unlock();
  stream_.Set(errs::Error());
}

void Manager::WaitFinishToken() {
  std::unique_lock lock(mu_);
  stream_w_.Wait(lock, [&] { return fin_token_; });
  fin_token_ = false;
}

void Manager::ReleaseSemaphore() {
  std::lock_guard lock(mu_);
  sem_held_ = false;
  caller_w_.Notify();
}

void Manager::HandleStreamEnd(const StreamInfo& rec, bool terminated) {
  vrelstream::Stream& st = *rec.stream;
  if (terminated) {
    errs::Error err = term_.Err();
    if (errs::Is(err, errs::Eof())) err = context::Canceled();
    st.Cancel(err);
    WaitFinishToken();
    ReleaseSemaphore();
    return;
  }
  errs::Error cancel_err = rec.ctx.Err();
  bool soft = opts_.SoftCancel && (!rec.cli || st.Invoked());
  if (soft) {
    ReleaseSemaphore();
    auto [busy, err] = SendCancel(st, cancel_err);
    if (err) {
      Terminate(err);
    } else if (busy) {
      Terminate(cancel_err);
    }
    st.Cancel(cancel_err);
    WaitFinishToken();
    return;
  }
  auto [finished, locked] = st.TryCancel(cancel_err);
  // Closing the connection is the only way the peer learns of a hard cancel.
  if (!finished) Terminate(cancel_err);
  if (!locked) st.Cancel(cancel_err);
  WaitFinishToken();
  ReleaseSemaphore();
}

std::pair<bool, errs::Error> Manager::SendCancel(vrelstream::Stream& st, const errs::Error& err) {
  if (opts_.SoftCancelGrace.count() <= 0) return st.SendCancel(err);

  st.StopWrites(err);
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool done = false;
    errs::Error result;
  } sh;
  std::thread retry([&] {
    auto wait = std::chrono::microseconds(100);
    for (;;) {
      auto [busy, e] = st.SendCancel(err);
      std::unique_lock lock(sh.mu);
      if (!busy || e) {
        sh.done = true;
        sh.result = e;
        sh.cv.notify_all();
        return;
      }
      if (sh.cv.wait_for(lock, wait, [&] { return sh.stop; })) {
        sh.done = true;
        sh.cv.notify_all();
        return;
      }
      wait = std::min<std::chrono::microseconds>(wait * 2, std::chrono::milliseconds(5));
    }
  });
  auto reg = term_.OnSet([&] {
    std::lock_guard lock(sh.mu);
    sh.cv.notify_all();
  });
  std::pair<bool, errs::Error> result{true, {}};
  {
    std::unique_lock lock(sh.mu);
    bool in_time = sh.cv.wait_for(lock, opts_.SoftCancelGrace, [&] { return term_.IsSet() || (sh.done && !sh.stop); });
    if (in_time && sh.done && !term_.IsSet()) result = {false, sh.result};
    sh.stop = true;
    sh.cv.notify_all();
  }
  retry.join();
  reg.Stop();
  return result;
}

void Manager::OnStreamFinished(uint64_t id) {
  context::Registration reg;
  {
    std::lock_guard lock(mu_);
    if (watch_.stream && watch_.stream->ID() == id) {
      if (state_ == WatchState::kWatching) {
        // What the stream thread does on the finish token, done here so that nobody waits for
        // the stream thread to be scheduled.
        state_ = WatchState::kIdle;
        sem_held_ = false;
        reg = std::move(watch_reg_);
      } else if (state_ == WatchState::kBusy) {
        fin_token_ = true;
        stream_w_.Notify();
      }
    }
  }
  caller_w_.Notify();  // also wakes a wait for the previous stream
}

// --- stream creation ---

errs::Error Manager::AcquireSemaphore(const context::Context& ctx) {
  if (term_.IsSet()) return term_.Err();
  if (ctx.Done()) return ctx.Err();
  std::unique_lock lock(mu_);
  caller_w_.Wait(lock, [&] { return !sem_held_ || terminated_ || ctx.Done(); });
  if (terminated_) return term_.Err();
  if (ctx.Done()) return ctx.Err();
  sem_held_ = true;
  // Wait for the previous stream to finish.
  auto prev = Current();
  if (prev && !prev->IsFinished()) {
    caller_w_.Wait(lock, [&] { return prev->IsFinished() || terminated_ || ctx.Done(); });
    errs::Error err;
    if (!prev->IsFinished()) err = terminated_ ? term_.Err() : ctx.Err();
    if (err) {
      sem_held_ = false;
      caller_w_.Notify();
      return err;
    }
  }
  return {};
}

errs::Result<std::shared_ptr<vrelstream::Stream>> Manager::NewStream(const context::Context& ctx, uint64_t id,
                                                                     const char* kind, std::string rpc,
                                                                     context::Registration reg) {
  vrelstream::Options sopts = opts_.Stream;
  sopts.Internal.kind = kind;
  sopts.Internal.fin = [this, id] { OnStreamFinished(id); };
  if (opts_.Internal.statsCB) sopts.Internal.stats = opts_.Internal.statsCB(rpc);
  sopts.Internal.rpc = std::move(rpc);
  auto stream = std::make_shared<vrelstream::Stream>(ctx, id, wr_, std::move(sopts));

  std::unique_lock lock(mu_);
  caller_w_.Wait(lock, [&] { return state_ == WatchState::kIdle || terminated_; });
  if (terminated_) {
    sem_held_ = false;
    caller_w_.Notify();
    errs::Error err = term_.Err();
    lock.unlock();
    return errs::Unexpected(err);
  }
  watch_ = StreamInfo{ctx, stream, std::string_view(kind) == "cli"};
  watch_reg_ = std::move(reg);
  fin_token_ = false;
  state_ = WatchState::kWatching;
  {
    std::lock_guard cur_lock(cur_mu_);
    cur_ = stream;
  }
  lock.unlock();
  reader_w_.Notify();  // a packet of this stream may wait for it
  if (ctx.Done()) stream_w_.Notify();
  return stream;
}

errs::Result<std::shared_ptr<vrelstream::Stream>> Manager::NewClientStream(const context::Context& ctx,
                                                                           std::string_view rpc) {
  if (!client_role_seen_.load(std::memory_order_relaxed)) {
    {
      std::lock_guard lock(mu_);
      client_role_ = true;
    }
    client_role_seen_.store(true, std::memory_order_relaxed);
    reader_w_.Notify();
  }
  context::Registration reg = WakeOnDone(ctx);
  if (errs::Error err = AcquireSemaphore(ctx)) return errs::Unexpected(err);
  auto cur = Current();
  uint64_t id = cur ? cur->ID() + 1 : 1;
  // The wake-up registration goes on to wake the stream thread when the context ends.
  return NewStream(ctx, id, "cli", std::string(rpc), std::move(reg));
}

errs::Result<Manager::ServerStream> Manager::NewServerStream(const context::Context& ctx) {
  context::Registration reg = WakeOnDone(ctx);
  if (errs::Error err = AcquireSemaphore(ctx)) return errs::Unexpected(err);

  auto fail = [&](errs::Error err) -> errs::Result<ServerStream> {
    ReleaseSemaphore();
    return errs::Unexpected(std::move(err));
  };
  bool timed = opts_.InactivityTimeout.count() > 0;
  auto deadline = std::chrono::steady_clock::now() + opts_.InactivityTimeout;
  vrelmetadata::Metadata md;
  uint64_t md_id = 0;
  bool have_md = false;

  for (;;) {
    const vrelwire::Packet* pkt = nullptr;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return offered_ != nullptr || terminated_ || ctx.Done(); };
      bool ok = timed ? caller_w_.WaitUntil(lock, deadline, ready) : (caller_w_.Wait(lock, ready), true);
      if (offered_ != nullptr && !terminated_) {
        pkt = offered_;
        offered_ = nullptr;
      } else {
        errs::Error err = terminated_ ? term_.Err() : ctx.Done() ? ctx.Err() : errs::Error();
        if (!err && !ok) err = context::DeadlineExceeded();
        lock.unlock();
        if (err) return fail(err);
        continue;
      }
    }
    reader_w_.Notify();  // the offer is taken
    // The reader thread waits for pdone before it reuses the packet.
    auto signal_pdone = [&] {
      {
        std::lock_guard lock(mu_);
        pdone_ = true;
      }
      reader_w_.Notify();
    };
    uint64_t sid = pkt->Id.Stream;
    if (pkt->kind == Kind::Invoke) {
      std::string rpc(pkt->Data.begin(), pkt->Data.end());
      context::Context sctx = ctx;
      if (have_md && md_id == sid) {
        for (auto& [k, v] : md) sctx = vrelmetadata::Add(sctx, k, v);
      }
      // pdone only once the stream is installed: the reader's next packet is most likely this
      // stream's request, which it can then hand over at once instead of waiting again.
      auto stream = NewStream(sctx, sid, "srv", std::move(rpc), std::move(reg));
      signal_pdone();
      if (!stream) return errs::Unexpected(stream.error());
      std::string_view name = (*stream)->RPC();
      return ServerStream{std::move(*stream), name};
    }
    if (pkt->kind == Kind::InvokeMetadata) {
      auto decoded = vrelmetadata::Decode(pkt->Data);
      signal_pdone();
      if (!decoded) return fail(decoded.error());
      md = std::move(*decoded);
      md_id = sid;
      have_md = true;
      continue;
    }
    signal_pdone();
  }
}

}  // namespace vrelmanager
