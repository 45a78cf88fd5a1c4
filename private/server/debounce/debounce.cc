#include "private/server/debounce/debounce.h"

#include <cstring>
#include <vector>

#include "platform/blake3/blake3.h"

namespace debounce {

const errs::Error& ErrDuplicate() {
  static const errs::Error e = errs::New("duplicate initial message");
  return e;
}

Debouncer::Debouncer(std::chrono::nanoseconds max_age, int64_t max_count, Clock now)
    : max_age_(max_age), max_count_(max_count), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::unique_ptr<Debouncer> NewDebouncer(std::chrono::nanoseconds max_age, int64_t max_count) {
  return std::make_unique<Debouncer>(max_age, max_count);
}

size_t Debouncer::Size() {
  std::lock_guard lock(mtx_);
  return entries_.size();
}

errs::Error Debouncer::ResponderFirstMessageValidator(const std::string& addr, std::span<const uint8_t> msg) {
  Hash h = blake3::Hash(msg);
  auto now = now_();
  std::lock_guard lock(mtx_);
  while (!entries_.empty() && now - entries_.back().first_seen > max_age_) {
    lookup_.erase(entries_.back().hash);
    entries_.pop_back();
  }
  auto it = lookup_.find(h);
  if (it == lookup_.end()) {
    entries_.push_front(Entry{h, now, 1});
    lookup_.emplace(h, entries_.begin());
    return {};
  }
  int64_t count = ++it->second->count;
  if (max_count_ > 0 && count >= max_count_) {
    entries_.erase(it->second);
    lookup_.erase(it);
  }
  return errs::WithCause(ErrDuplicate().Text() + ": from " + addr, ErrDuplicate());
}

namespace {

// Refuses a ClientHello longer than this; real ones are a few hundred bytes to a few KiB.
constexpr size_t kMaxClientHello = 1 << 16;

// Interrupts reach only reads of the connection: replayed bytes are returned at once.
class TLSDebouncedConn final : public net::ForwardingConn<> {
 public:
  TLSDebouncedConn(std::unique_ptr<net::Conn> conn, Validator v) : ForwardingConn(std::move(conn)), validator_(std::move(v)) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (validator_) {
      if (!failed_) {
        errs::Error err = ReadClientHello();
        // Interrupted: what was read is kept and the next Read goes on collecting.
        if (err && errs::Is(err, net::ErrInterrupted())) return errs::Unexpected(err);
        if (!err) err = validator_(conn_->RemoteAddr(), recorded_);
        if (!err) validator_ = nullptr;
        failed_ = err;
      }
      if (failed_) return errs::Unexpected(failed_);
    }
    if (pos_ < recorded_.size()) {
      size_t n = std::min(buf.size(), recorded_.size() - pos_);
      std::memcpy(buf.data(), recorded_.data() + pos_, n);
      pos_ += n;
      if (pos_ == recorded_.size()) recorded_ = {};
      return n;
    }
    return conn_->Read(buf);
  }

 private:
  // Reads until recorded_ holds `size` bytes. A failed read keeps what came before it.
  errs::Error ReadTo(size_t size) {
    while (recorded_.size() < size) {
      size_t have = recorded_.size();
      recorded_.resize(size);
      auto r = conn_->Read(std::span<uint8_t>(recorded_.data() + have, size - have));
      recorded_.resize(have + (r ? *r : 0));
      if (!r) return r.error();
    }
    return {};
  }

  // Reads TLS records until they hold one whole handshake message, which must be a ClientHello.
  // After an interrupted read the next call goes on from the record it stopped in.
  errs::Error ReadClientHello() {
    for (;;) {
      if (auto err = ReadTo(record_at_ + 5)) return err;
      const uint8_t* h = recorded_.data() + record_at_;
      if (h[0] != 22) return errs::New("tls: first record is not a handshake");
      size_t len = (size_t{h[3]} << 8) | h[4];
      if (len == 0 || len > 16384 + 2048) return errs::New("tls: bad record length");
      if (auto err = ReadTo(record_at_ + 5 + len)) return err;
      hello_.insert(hello_.end(), recorded_.begin() + static_cast<ptrdiff_t>(record_at_ + 5), recorded_.end());
      record_at_ = recorded_.size();
      if (hello_.size() >= 4) {
        if (hello_[0] != 1) return errs::New("tls: first message is not a ClientHello");
        size_t mlen = (size_t{hello_[1]} << 16) | (size_t{hello_[2]} << 8) | hello_[3];
        if (mlen > kMaxClientHello) return errs::New("tls: ClientHello too large");
        if (hello_.size() >= 4 + mlen) {
          hello_ = {};
          return {};
        }
      }
    }
  }

  std::mutex mu_;  // one reader; guards the fields below
  Validator validator_;
  errs::Error failed_;            // the ClientHello could not be read, or was refused
  std::vector<uint8_t> recorded_;  // the records read so far, replayed to the reader
  size_t record_at_ = 0;           // where the record being collected starts in recorded_
  std::vector<uint8_t> hello_;     // the handshake bytes of the records collected so far
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<net::Conn> NewTLSDebouncedConn(std::unique_ptr<net::Conn> conn, Validator validator) {
  return std::make_unique<TLSDebouncedConn>(std::move(conn), std::move(validator));
}

}  // namespace debounce
