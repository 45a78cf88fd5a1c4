#include "vrel/vrelmanager/manager.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/threads/threads.h"
#include "vrel/vrelmetadata/metadata.h"

namespace vrelmanager {

using vrelwire::Kind;

namespace {

constexpr int kSmallPacketsBeforeShrink = 10;
// How often the reader thread looks whether a lent reading turn went unused, so that a packet
// nobody waits for (a cancel, the peer's close) is seen: first after kLendFirst, then at twice
// the last wait while callers keep reading, at most kLendLongest (each look wakes the thread).
constexpr auto kLendFirst = std::chrono::milliseconds(1);
constexpr auto kLendLongest = std::chrono::milliseconds(16);

bool ContainsLower(std::string text, std::string_view needle) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find(needle) != std::string::npos;
}



}  // namespace

errs::Error ClosedIfReset(const errs::Error& err) {
  if (IsConnectionReset(err)) return vrel::kClosedError.Wrap(err);
  return err;
}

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

class Manager::StreamPump : public vrelstream::Pump {
 public:
  explicit StreamPump(Manager& m) : m_(m) {}
  bool ReadFor(vrelstream::Stream& receiver) override {
    {
      std::lock_guard lock(m_.mu_);
      if (!m_.ClaimTurnLocked(true)) return false;
    }
    // Looked at again with the turn held: a close from another thread either shows here or
    // interrupts the read.
    if (receiver.ReceiveReady()) return true;
    return m_.ReadAsCaller(&receiver, nullptr) != Read::kNone;
  }
  void DoneReading() override { m_.ReleaseTurn(); }

 private:
  Manager& m_;
};

Manager::Manager(std::shared_ptr<vrel::Transport> tr, Options opts)
    : tr_(std::move(tr)),
      sink_(std::make_unique<TransportSink>(*this)),
      source_(std::make_unique<TransportSource>(*tr_)),
      wr_(*sink_, opts.WriterBufferSize),
      rd_(*source_, opts.Reader),
      opts_(std::move(opts)),
      interruptible_(tr_->EnableInterrupt()),
      pump_(interruptible_ ? std::make_unique<StreamPump>(*this) : nullptr) {
  opts_.Stream.Internal.transport = tr_.get();
  // A thread that cannot be had terminates this manager only: its connection is refused.
  if (auto t = threads::Start([this] { ManageReader(); })) {
    reader_thread_ = std::move(*t);
  } else {
    start_err_ = t.error();
    read_.Set(errs::Error());
  }
  if (!start_err_) {
    if (auto t = threads::Start([this] { ManageStreams(); })) {
      stream_thread_ = std::move(*t);
    } else {
      start_err_ = t.error();
    }
  }
  if (start_err_) {
    if (!stream_thread_.joinable()) stream_.Set(errs::Error());
    Terminate(kManagerClosed.Wrap(start_err_));
  }
}

Manager::~Manager() {
  Terminate(kManagerClosed.New("Close called"));
  if (reader_thread_.joinable()) reader_thread_.join();
  if (stream_thread_.joinable()) stream_thread_.join();
}

std::string Manager::String() const { return fmt::format("<man {}>", fmt::ptr(this)); }

void Manager::NotifyAll() {
  std::lock_guard lock(mu_);
  reader_w_.Notify();
  caller_w_.Notify();
  stream_w_.Notify();
  InterruptCallerLocked();
}

bool Manager::HoldsTurnLocked() const {
  return turn_ == Turn::kCaller && turn_owner_ == std::this_thread::get_id();
}

void Manager::InterruptCallerLocked() {
  if (turn_ == Turn::kCaller && !HoldsTurnLocked()) tr_->Interrupt();
}

context::Registration Manager::WakeOnDone(const context::Context& ctx) {
  return ctx.OnDone([this] { NotifyAll(); });
}

void Manager::Terminate(const errs::Error& err) {
  if (!term_.Set(err)) return;
  {
    std::lock_guard lock(mu_);
    terminated_ = true;
    turn_w_.Notify();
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
  if (!cur) return vrelsignal::AlreadySet();
  return std::shared_ptr<const vrelsignal::Signal>(cur, &cur->Finished());
}

// --- reader thread ---

void Manager::ManageReader() {
  while (TakeTurn()) {
    auto pkt = ReadNext();
    if (!pkt) {
      if (errs::Is(pkt.error(), net::ErrInterrupted())) continue;  // a caller asks for the turn
      Terminate(kManagerClosed.Wrap(ClosedIfReset(pkt.error())));
      break;
    }
    if (!Dispatch(*pkt)) break;
    rbuf_ = std::move(pkt->Data);
  }
  read_.Set(errs::Error());
}

// Waits until the reader thread should read: it has the turn and no caller asks for it, or a
// lent turn went unused for a whole period. Dispatches what callers left to it on the way.
bool Manager::TakeTurn() {
  std::unique_lock lock(mu_);
  bool fresh = false;  // the turn was just lent: the first look does not count as unused
  std::chrono::milliseconds period = kLendFirst;
  for (;;) {
    if (terminated_) return false;
    if (stash_) {
      vrelwire::Packet pkt = std::move(*stash_);
      stash_.reset();
      lock.unlock();
      if (!Dispatch(pkt)) return false;
      rbuf_ = std::move(pkt.Data);
      lock.lock();
      continue;
    }
    if (turn_ == Turn::kThread) {
      if (!turn_wanted_) return true;
      turn_wanted_ = false;
      turn_ = Turn::kLent;
      fresh = true;
      auto cur = Current();
      lock.unlock();
      caller_w_.Notify();
      if (cur) cur->Poke();
      lock.lock();
      continue;
    }
    uint64_t reads = caller_reads_.load(std::memory_order_relaxed);
    bool unused = !fresh && reads == reader_seen_;
    fresh = false;
    reader_seen_ = reads;
    auto given = [&] { return terminated_ || stash_ || turn_ == Turn::kThread; };
    if (unused && turn_ == Turn::kLent) {
      turn_ = Turn::kThread;
      continue;
    }
    if (unused) {
      // A caller waits in one long read; it hands the turn over when it lets go.
      reader_deep_ = true;
      turn_w_.Wait(lock, given);
      reader_deep_ = false;
      continue;
    }
    turn_w_.WaitUntil(lock, std::chrono::steady_clock::now() + period, given);
    period = std::min(period * 2, kLendLongest);
  }
}

errs::Result<vrelwire::Packet> Manager::ReadNext() {
  if (small_ > kSmallPacketsBeforeShrink) {
    std::vector<uint8_t>().swap(rbuf_);
    small_ = 0;
  }
  size_t cap = rbuf_.capacity();
  auto pkt = rd_.ReadPacketUsing(std::move(rbuf_));
  if (pkt) small_ = pkt->Data.size() < cap / 4 ? small_ + 1 : 0;
  return pkt;
}

// --- reading on a caller's thread ---

bool Manager::ClaimTurnLocked(bool may_read) {
  if (!interruptible_ || !may_read || terminated_) return false;
  switch (turn_) {
    case Turn::kCaller:
      return HoldsTurnLocked();
    case Turn::kLent:
      turn_ = Turn::kCaller;
      turn_owner_ = std::this_thread::get_id();
      return true;
    case Turn::kThread:
      if (!turn_wanted_) {
        turn_wanted_ = true;
        tr_->Interrupt();  // the reader thread lends the turn once its read returns
      }
      return false;
  }
  return false;
}

void Manager::ReleaseTurnLocked() {
  if (!HoldsTurnLocked()) return;
  if (reader_deep_) {
    turn_ = Turn::kThread;
    turn_w_.Notify();
  } else {
    turn_ = Turn::kLent;
  }
  caller_w_.Notify();
}

void Manager::ReleaseTurn() {
  if (!interruptible_) return;
  std::unique_lock lock(mu_);
  if (!HoldsTurnLocked()) return;
  lock.unlock();
  // Closes and cancels that have arrived already are dispatched before letting go: most often
  // the peer's close of its sending side, which lets the stream finish with no Close of ours.
  for (;;) {
    auto kind = rd_.BufferedKind();
    if (!kind || *kind == Kind::Invoke || *kind == Kind::InvokeMetadata || *kind == Kind::Message) break;
    if (ReadAsCaller(nullptr, nullptr) == Read::kNone) return;  // left to the reader thread
  }
  lock.lock();
  ReleaseTurnLocked();
}

Manager::Read Manager::ReadAsCaller(vrelstream::Stream* receiver, std::optional<vrelwire::Packet>* inv) {
  auto pkt = ReadNext();
  if (!pkt) {
    if (!errs::Is(pkt.error(), net::ErrInterrupted())) Terminate(kManagerClosed.Wrap(ClosedIfReset(pkt.error())));
    return Read::kDispatched;
  }
  caller_reads_.fetch_add(1, std::memory_order_relaxed);
  if (inv != nullptr && (pkt->kind == Kind::Invoke || pkt->kind == Kind::InvokeMetadata)) {
    auto cur = Current();
    if (!cur || cur->ID() < pkt->Id.Stream) {
      if (cur) AbandonForNewer(*cur);
      if (pkt->kind == Kind::Invoke) invoked_.store(pkt->Id.Stream, std::memory_order_relaxed);
      *inv = std::move(*pkt);
      return Read::kInvoke;
    }
  }
  if (DispatchAsCaller(*pkt, receiver)) {
    rbuf_ = std::move(pkt->Data);
    return Read::kDispatched;
  }
  // What would wait goes to the reader thread, with the turn; it lends the turn back after.
  std::lock_guard lock(mu_);
  stash_ = std::move(*pkt);
  turn_ = Turn::kThread;
  turn_wanted_ = true;
  turn_w_.Notify();
  return Read::kNone;
}

// A newer stream starts: the current one is abandoned, unless its peer has sent all of its side
// and only waits for the answer (a pipelined call), which is then still given.
void Manager::AbandonForNewer(vrelstream::Stream& cur) {
  if (!cur.RemoteClosed()) cur.Cancel(context::Canceled());
}

// As Dispatch, for what needs no waiting: false leaves the packet to the reader thread.
bool Manager::DispatchAsCaller(vrelwire::Packet& pkt, vrelstream::Stream* receiver) {
  auto cur = Current();
  if (cur && pkt.Id.Stream == cur->ID()) {
    if (pkt.kind == Kind::Message && cur.get() == receiver) {
      cur->DeliverOwn(pkt);
      return true;
    }
    // A message for another thread's receiver is handed over only by the reader thread.
    if (pkt.kind == Kind::Message && !cur->IsTerminated()) return false;
    if (errs::Error err = cur->HandlePacket(pkt)) Terminate(kManagerClosed.Wrap(err));
    return true;
  }
  return cur && cur->ID() > pkt.Id.Stream;  // a late packet of an older stream is dropped
}

template <class Ready>
void Manager::WaitReading(std::unique_lock<std::mutex>& lock, bool may_read, std::optional<vrelwire::Packet>* inv,
                          Ready ready) {
  for (;;) {
    if (ready()) return;
    // Once an invocation is kept, what follows it waits for the reader thread.
    bool read = may_read && (inv == nullptr || !inv->has_value());
    if (ClaimTurnLocked(read)) {
      lock.unlock();
      ReadAsCaller(nullptr, inv);
      lock.lock();
      continue;
    }
    caller_w_.Wait(lock, [&] { return ready() || (read && interruptible_ && !terminated_ && turn_ == Turn::kLent); });
  }
}

void Manager::OnStreamTerminated() {
  std::lock_guard lock(mu_);
  InterruptCallerLocked();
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

    if (cur) AbandonForNewer(*cur);
    if (pkt.kind == Kind::Invoke) invoked_.store(pkt.Id.Stream, std::memory_order_relaxed);
    if (pkt.kind == Kind::Invoke || pkt.kind == Kind::InvokeMetadata) return OfferInvoke(pkt);

    // Nothing would ever install a stream that was never invoked, and waiting for it would stop
    // the reading of this connection, so its close would go unseen.
    if (pkt.Id.Stream != invoked_.load(std::memory_order_relaxed)) {
      Terminate(kManagerClosed.Wrap(
          vrel::kProtocolError.Newf("packet for a stream that was never invoked (s:{})", pkt.Id.Stream)));
      return false;
    }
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
  InterruptCallerLocked();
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
  auto started = threads::Start([&] {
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
  // No thread for the retries: one attempt, as without a grace period.
  if (!started) return st.SendCancel(err);
  std::thread retry = std::move(*started);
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
    InterruptCallerLocked();  // a caller may read while it waits for the previous stream
  }
  caller_w_.Notify();  // also wakes a wait for the previous stream
}

// --- stream creation ---

errs::Error Manager::AcquireSemaphore(const context::Context& ctx, bool may_read,
                                      std::optional<vrelwire::Packet>* inv) {
  if (term_.IsSet()) return term_.Err();
  if (ctx.Done()) return ctx.Err();
  std::unique_lock lock(mu_);
  WaitReading(lock, may_read, inv, [&] { return !sem_held_ || terminated_ || ctx.Done(); });
  if (terminated_) return term_.Err();
  if (ctx.Done()) return ctx.Err();
  sem_held_ = true;
  // Wait for the previous stream to finish.
  auto prev = Current();
  if (prev && !prev->IsFinished()) {
    WaitReading(lock, may_read, inv, [&] { return prev->IsFinished() || terminated_ || ctx.Done(); });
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
  if (interruptible_) {
    sopts.Internal.terminated = [this] { OnStreamTerminated(); };
    sopts.Internal.pump = pump_.get();
  }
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
  errs::Error err = AcquireSemaphore(ctx, true, nullptr);
  ReleaseTurn();
  if (err) return errs::Unexpected(err);
  auto cur = Current();
  uint64_t id = cur ? cur->ID() + 1 : 1;
  // The wake-up registration goes on to wake the stream thread when the context ends.
  return NewStream(ctx, id, "cli", std::string(rpc), std::move(reg));
}

errs::Result<Manager::ServerStream> Manager::NewServerStream(const context::Context& ctx) {
  struct TurnGuard {
    Manager& m;
    ~TurnGuard() { m.ReleaseTurn(); }
  } turn_guard{*this};
  context::Registration reg = WakeOnDone(ctx);
  bool timed = opts_.InactivityTimeout.count() > 0;
  // With a time limit the wait stays with the reader thread: a read cannot be timed.
  bool may_read = !timed;
  std::optional<vrelwire::Packet> inv;  // an invocation this thread read itself
  if (errs::Error err = AcquireSemaphore(ctx, may_read, &inv)) return errs::Unexpected(err);

  auto fail = [&](errs::Error err) -> errs::Result<ServerStream> {
    ReleaseSemaphore();
    return errs::Unexpected(std::move(err));
  };
  auto deadline = std::chrono::steady_clock::now() + opts_.InactivityTimeout;
  vrelmetadata::Metadata md;
  uint64_t md_id = 0;
  bool have_md = false;

  for (;;) {
    const vrelwire::Packet* pkt = nullptr;
    bool offered = false;
    if (!inv) {
      std::unique_lock lock(mu_);
      auto ready = [&] { return offered_ != nullptr || terminated_ || ctx.Done() || inv.has_value(); };
      bool ok = true;
      if (timed) {
        ok = caller_w_.WaitUntil(lock, deadline, ready);
      } else {
        WaitReading(lock, may_read, &inv, ready);
      }
      if (!inv && offered_ != nullptr && !terminated_) {
        pkt = offered_;
        offered_ = nullptr;
        offered = true;
      } else if (!inv) {
        errs::Error err = terminated_ ? term_.Err() : ctx.Done() ? ctx.Err() : errs::Error();
        if (!err && !ok) err = context::DeadlineExceeded();
        lock.unlock();
        if (err) return fail(err);
        continue;
      }
    }
    if (inv) pkt = &*inv;
    if (offered) reader_w_.Notify();  // the offer is taken
    // The reader thread waits for pdone before it reuses an offered packet; a packet read here
    // gives its buffer back to the reader.
    auto done_with_packet = [&] {
      if (offered) {
        {
          std::lock_guard lock(mu_);
          pdone_ = true;
        }
        reader_w_.Notify();
      } else {
        rbuf_ = std::move(inv->Data);
        inv.reset();
      }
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
      done_with_packet();
      if (!stream) return errs::Unexpected(stream.error());
      std::string_view name = (*stream)->RPC();
      return ServerStream{std::move(*stream), name};
    }
    if (pkt->kind == Kind::InvokeMetadata) {
      auto decoded = vrelmetadata::Decode(pkt->Data);
      done_with_packet();
      if (!decoded) return fail(decoded.error());
      md = std::move(*decoded);
      md_id = sid;
      have_md = true;
      continue;
    }
    done_with_packet();
  }
}

}  // namespace vrelmanager
