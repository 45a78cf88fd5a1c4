#include "vrel/vrelconn/conn.h"

#include <chrono>
#include <condition_variable>
#include <vector>

#include "platform/mutex/mutex.h"
#include "platform/net/stream.h"
#include "vrel/vrelenc/enc.h"
#include "vrel/vrelmanager/machine.h"
#include "vrel/vrelmetadata/metadata.h"

namespace vrelconn {

using vrelmanager::Event;
using vrelmanager::StreamRef;
using vrelwire::Kind;

namespace {

constexpr size_t kReadSize = 32 * 1024;
// How long a connection must have gone unread before IsClosed looks for what the peer sent.
constexpr auto kIdleBeforeLook = std::chrono::milliseconds(1);

std::vector<uint8_t> EncodeMetadata(const context::Context& ctx) {
  std::vector<uint8_t> buf;
  if (const auto* md = vrelmetadata::Get(ctx)) {
    for (const auto& [k, v] : *md) vrelmetadata::AppendEntry(buf, k, v);
  }
  return buf;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }


vrelmanager::TimePoint Now() { return std::chrono::steady_clock::now(); }

}  // namespace

// The machine and the roles of the threads that call it; shared by the Conn, its stream handles
// and the context callbacks of running calls.
class Conn::Driver {
 public:
  Driver(std::shared_ptr<vrel::Transport> tr, Options opts)
      : m_(vrelmanager::Role::kClient, WithStats(std::move(opts.Manager), opts.CollectStats)),
        tr_(std::move(tr)),
        interruptible_(tr_->EnableInterrupt()) {}

  // A call's watch on its context: the stream to cancel once it is made.
  struct Watch {
    StreamRef st;  // guarded by d->mu_
    const context::Context* ctx;
    Driver* d;
  };

  // A new stream for the call; the watch knows it from here on.
  errs::Result<StreamRef> Start(const context::Context& ctx, std::string_view rpc, Watch& w) REQUIRES(mu_) {
    for (;;) {
      if (m_.Terminated()) return errs::Unexpected(m_.TermErr());
      if (ctx.Done()) return errs::Unexpected(ctx.Err());
      auto st = m_.NewClientStream(rpc);
      if (!st) return st;
      if (*st) {
        w.st = *st;
        return st;
      }
      // The previous stream has not finished: its caller, or the writer of its bytes, ends it.
      cv_.wait(mu_);
    }
  }

  // The invoke metadata (when there is any) and the Invoke, not flushed.
  errs::Error WriteInvoke(vrelmanager::StreamState& st, const context::Context& ctx, std::string_view rpc,
                          std::span<const uint8_t> md) REQUIRES(mu_) {
    if (!md.empty()) {
      if (errs::Error err = m_.RawWrite(st, Kind::InvokeMetadata, md)) return err;
    }
    errs::Error err = m_.RawWrite(st, Kind::Invoke, Bytes(rpc));
    // The context may have ended before the watch knew the stream.
    if (ctx.Done()) CancelLocked(st, ctx.Err());
    return err;
  }

  // Runs on whichever thread ends the context of a running call.
  void OnDone(Watch& w) {
    mutex::Lock lk(mu_);
    if (w.st) CancelLocked(*w.st, w.ctx->Err());
    cv_.notify_all();  // a caller waiting for the previous stream gives up
  }

  void CancelLocked(vrelmanager::StreamState& st, const errs::Error& err) REQUIRES(mu_) {
    if (st.IsFinished() || m_.Terminated()) return;
    // A read that cannot be interrupted only ends when the transport closes.
    if (reading_ && !interruptible_) {
      m_.Terminate(err);
    } else {
      m_.Cancel(st, err, Now());
    }
    AfterChange();
    // A failed write is already recorded in the machine (WriteFailed); the cancel goes on.
    (void)FlushOut();
    // A soft cancel that found the caller writing waits for that write, for the grace at most;
    // this thread keeps the time meanwhile.
    while (auto at = m_.NextDeadline()) {
      if (cv_.wait_until(mu_, *at) == std::cv_status::timeout) {
        m_.Tick(Now());
        AfterChange();
      }
      (void)FlushOut();  // as above: WriteFailed has recorded a failure
    }
    if (reading_) tr_->Interrupt();
  }

  // Writes the machine's output unless another thread does; returns this thread's write error.
  errs::Error FlushOut() REQUIRES(mu_) {
    errs::Error result;
    while (!writing_ && !m_.Output().empty()) {
      writing_ = true;
      auto out = m_.Output();
      wcopy_.assign(out.begin(), out.end());
      mu_.unlock();
      auto n = tr_->Write(wcopy_);
      mu_.lock();
      writing_ = false;
      if (n) {
        m_.Written(wcopy_.size());
      } else {
        result = n.error();
        m_.WriteFailed(n.error());
      }
      AfterChange();
      cv_.notify_all();
    }
    return result;
  }

  // One read of the transport into the machine; the caller has checked that nobody reads.
  void ReadOnce(bool wait) REQUIRES(mu_) {
    reading_ = true;
    mu_.unlock();
    if (!wait) tr_->Interrupt();  // ends the read at once when nothing has come
    auto n = tr_->Read(rbuf_);
    mu_.lock();
    reading_ = false;
    last_io_ = Now();
    if (n) {
      m_.Received(std::span<const uint8_t>(rbuf_.data(), *n));
    } else if (!errs::Is(n.error(), net::ErrInterrupted())) {
      m_.ReadFailed(n.error());
    }
    AfterChange();
    cv_.notify_all();
  }

  // Receives the next message of st into fn, reading the connection while it waits.
  template <class Fn>
  errs::Error Recv(vrelmanager::StreamState& st, Fn fn) REQUIRES(mu_) {
    for (;;) {
      auto r = m_.Receive(st);
      if (r.status == vrelmanager::RecvResult::Status::kMessage) {
        errs::Error err = fn(r.data);
        m_.ReceiveDone(st);
        AfterChange();
        return err;
      }
      if (r.status == vrelmanager::RecvResult::Status::kClosed) {
        AfterChange();
        return r.err;
      }
      if (errs::Error err = FlushOut()) {
        m_.ReceiveDone(st);
        AfterChange();
        return err;
      }
      if (!reading_ && m_.WantsInput()) {
        ReadOnce(true);
      } else {
        cv_.wait(mu_);
      }
    }
  }

  // Acts on what the machine reports.
  void AfterChange() REQUIRES(mu_) {
    if (!m_.HasEvents()) return;
    m_.TakeEvents(evs_);
    for (const Event& e : evs_) {
      switch (e.type) {
        case Event::Type::kFinished:
          if (unblk_ && unblk_id_ == e.stream->ID()) unblk_->Set(errs::Error());
          cv_.notify_all();
          break;
        case Event::Type::kTerminated:
          closed_.Set(e.err);
          tport_ = tr_->Close();
          cv_.notify_all();
          break;
        default:
          break;
      }
    }
    evs_.clear();
  }

  errs::Error Invoke(const context::Context& ctx, std::string_view rpc, const vrel::Encoding& enc,
                     const vrel::Message& in, vrel::Message& out) {
    std::vector<uint8_t> md = EncodeMetadata(ctx);
    Watch w{nullptr, &ctx, this};
    // Made before the lock: it runs at once when the context has ended.
    context::Registration reg = ctx.OnDone([&w] { w.d->OnDone(w); });
    errs::Error err, cerr;
    {
      mutex::Lock lk(mu_);
      auto st = Start(ctx, rpc, w);
      if (!st) return st.error();
      vrelmanager::StreamState& s = **st;
      wbuf_.clear();
      err = vrelenc::MarshalAppend(in, enc, wbuf_);
      if (!err) err = WriteInvoke(s, ctx, rpc, md);
      if (!err) err = m_.RawWrite(s, Kind::Message, wbuf_);
      if (!err) err = m_.CloseSend(s);
      if (!err) err = FlushOut();
      if (!err) err = Recv(s, [&](std::span<const uint8_t> data) { return enc.Unmarshal(data, out); });
      cerr = m_.Close(s);
      if (errs::Error werr = FlushOut(); !cerr) cerr = werr;
      w.st = nullptr;
    }
    reg.Stop();
    return errs::Combine({err, cerr});
  }

  errs::Error Close() {
    mutex::Lock lk(mu_);
    m_.Terminate(vrelmanager::kManagerClosed.New("Close called"));
    AfterChange();
    return tport_;
  }

  bool IsClosed() {
    mutex::Lock lk(mu_);
    // A look costs three system calls; a connection that was busy a moment ago is not looked at
    // again (the pool asks before and after every call).
    if (!m_.Terminated() && interruptible_ && !reading_ && m_.Unblocked() && m_.WantsInput() &&
        Now() - last_io_ >= kIdleBeforeLook) {
      ReadOnce(false);
    }
    return m_.Terminated();
  }

  std::shared_ptr<const vrelsignal::Signal> Unblocked() {
    mutex::Lock lk(mu_);
    if (m_.Unblocked()) return vrelsignal::AlreadySet();
    uint64_t id = m_.Current()->ID();
    if (!unblk_ || unblk_id_ != id) {
      unblk_ = std::make_shared<vrelsignal::Signal>();
      unblk_id_ = id;
    }
    return unblk_;
  }

  bool IsUnblocked() {
    mutex::Lock lk(mu_);
    return m_.Unblocked();
  }

  std::map<std::string, vrelstats::Snapshot> Stats() {
    std::map<std::string, vrelstats::Snapshot> out;
    mutex::Lock lk(mu_);
    for (const auto& [name, s] : stats_) out[name] = s->AtomicClone();
    return out;
  }

  vrel::Transport& Transport() const { return *tr_; }
  const vrelsignal::Signal& Closed() const { return closed_; }

  mutable mutex::Mutex mu_;
  std::condition_variable_any cv_;  // the stream finished, the reading or writing role is free
  vrelmanager::Machine m_ GUARDED_BY(mu_);

 private:
  vrelmanager::Options WithStats(vrelmanager::Options o, bool collect) {
    if (collect) {
      // Called by the machine, under mu_.
      o.Internal.statsCB = [this](std::string_view rpc) NO_THREAD_SAFETY_ANALYSIS {
        auto it = stats_.find(rpc);
        if (it != stats_.end()) return it->second.get();
        return stats_.emplace(std::string(rpc), std::make_unique<vrelstats::Stats>()).first->second.get();
      };
    }
    return o;
  }

  std::shared_ptr<vrel::Transport> tr_;
  const bool interruptible_;
  std::map<std::string, std::unique_ptr<vrelstats::Stats>, std::less<>> stats_ GUARDED_BY(mu_);
  bool reading_ GUARDED_BY(mu_) = false;  // a thread reads the transport
  bool writing_ GUARDED_BY(mu_) = false;  // a thread writes the transport
  // The reader's buffer and the writer's copy of the output: the role holder's alone.
  std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(kReadSize);
  std::vector<uint8_t> wcopy_;
  std::vector<uint8_t> wbuf_ GUARDED_BY(mu_);  // the marshalled request
  std::vector<Event> evs_ GUARDED_BY(mu_);
  vrelsignal::Signal closed_;
  errs::Error tport_ GUARDED_BY(mu_);
  std::shared_ptr<vrelsignal::Signal> unblk_ GUARDED_BY(mu_);  // made on demand for the current stream
  uint64_t unblk_id_ GUARDED_BY(mu_) = 0;
  vrelmanager::TimePoint last_io_ GUARDED_BY(mu_){};  // the end of the last read
};

namespace {

// A stream a caller drives itself (NewStream). Its context is a child of the caller's that also
// ends once the stream has finished (seen by the handle's next operation) or the handle is
// destroyed, so whoever lent the connection (the pool) gets it back then.
class ClientStream final : public vrel::Stream {
 public:
  ClientStream(std::shared_ptr<Conn::Driver> d, StreamRef st, const context::Context& ctx)
      : d_(std::move(d)), st_(std::move(st)) {
    auto [c, end] = context::WithCancel(ctx);
    ctx_ = std::move(c);
    end_ = std::move(end);
  }
  ~ClientStream() override {
    reg_.Stop();
    {
      mutex::Lock lk(d_->mu_);
      w_.st = nullptr;
    }
    end_();
  }
  void Watch() {
    w_ = {st_, &ctx_, d_.get()};
    reg_ = ctx_.OnDone([this] { d_->OnDone(w_); });
  }

  errs::Error Close() override {
    return Op([&] {
      d_->mu_.AssertHeld();  // Op holds it
      errs::Error err = d_->m_.Close(*st_);
      if (errs::Error werr = d_->FlushOut(); !err) err = werr;
      return err;
    });
  }
  errs::Error CloseSend() override {
    return Op([&] {
      d_->mu_.AssertHeld();
      errs::Error err = d_->m_.CloseSend(*st_);
      if (errs::Error werr = d_->FlushOut(); !err) err = werr;
      return err;
    });
  }
  context::Context Context() const override { return ctx_; }
  errs::Error MsgRecv(vrel::Message& msg, const vrel::Encoding& enc) override {
    return Op([&] {
      d_->mu_.AssertHeld();
      return d_->Recv(*st_, [&](std::span<const uint8_t> data) { return enc.Unmarshal(data, msg); });
    });
  }
  errs::Error MsgSend(const vrel::Message& msg, const vrel::Encoding& enc) override {
    return Op([&] {
      d_->mu_.AssertHeld();
      errs::Error err = d_->m_.MsgSend(*st_, msg, enc);
      if (errs::Error werr = d_->FlushOut(); !err) err = werr;
      return err;
    });
  }

 private:
  // Runs fn under the driver's lock; ends the stream's context after, unlocked (its callbacks
  // may take the lock), once the stream has finished.
  template <class Fn>
  errs::Error Op(Fn fn) {
    errs::Error err;
    bool finished = false;
    {
      mutex::Lock lk(d_->mu_);
      err = fn();
      finished = st_->IsFinished();
    }
    if (finished) end_();
    return err;
  }

  std::shared_ptr<Conn::Driver> d_;
  StreamRef st_;
  context::Context ctx_;
  context::CancelFunc end_;
  Conn::Driver::Watch w_{nullptr, nullptr, nullptr};
  context::Registration reg_;
};

}  // namespace

Conn::Conn(std::shared_ptr<vrel::Transport> tr, Options opts)
    : d_(std::make_shared<Driver>(std::move(tr), std::move(opts))) {}

// A destructor has no one to report to; a caller that cares calls Close first.
Conn::~Conn() { (void)Close(); }

errs::Error Conn::Invoke(const context::Context& ctx, std::string_view rpc, const vrel::Encoding& enc,
                         const vrel::Message& in, vrel::Message& out) {
  return d_->Invoke(ctx, rpc, enc, in, out);
}

errs::Result<std::shared_ptr<vrel::Stream>> Conn::NewStream(const context::Context& ctx, std::string_view rpc,
                                                            const vrel::Encoding&) {
  std::vector<uint8_t> md = EncodeMetadata(ctx);
  StreamRef st;
  {
    Driver::Watch w{nullptr, &ctx, d_.get()};
    mutex::Lock lk(d_->mu_);
    auto made = d_->Start(ctx, rpc, w);
    if (!made) return errs::Unexpected(made.error());
    st = *made;
    if (errs::Error err = d_->WriteInvoke(*st, ctx, rpc, md)) {
      errs::Error cerr = d_->m_.Close(*st);
      if (errs::Error werr = d_->FlushOut(); !cerr) cerr = werr;
      w.st = nullptr;
      return errs::Unexpected(errs::Combine({err, cerr}));
    }
    w.st = nullptr;
  }
  auto cs = std::make_shared<ClientStream>(d_, st, ctx);
  cs->Watch();
  return std::shared_ptr<vrel::Stream>(std::move(cs));
}

errs::Error Conn::Close() { return d_->Close(); }
const vrelsignal::Signal& Conn::Closed() const { return d_->Closed(); }
bool Conn::IsClosed() const { return d_->IsClosed(); }
std::shared_ptr<const vrelsignal::Signal> Conn::Unblocked() const { return d_->Unblocked(); }
bool Conn::IsUnblocked() const { return d_->IsUnblocked(); }
vrel::Transport& Conn::Transport() const { return d_->Transport(); }
std::map<std::string, vrelstats::Snapshot> Conn::Stats() { return d_->Stats(); }

}  // namespace vrelconn
