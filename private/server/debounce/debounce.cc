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

}  // namespace

errs::Result<HelloScan> ScanClientHello(std::span<const uint8_t> recorded) {
  size_t at = 0;
  size_t hello = 0;  // handshake bytes in the records so far
  uint8_t head[4];   // the first four of them: type and length of the message
  for (;;) {
    if (recorded.size() < at + 5) return HelloScan{0, at + 5};
    const uint8_t* h = recorded.data() + at;
    if (h[0] != 22) return errs::Unexpected(errs::New("tls: first record is not a handshake"));
    size_t len = (size_t{h[3]} << 8) | h[4];
    if (len == 0 || len > 16384 + 2048) return errs::Unexpected(errs::New("tls: bad record length"));
    if (recorded.size() < at + 5 + len) return HelloScan{0, at + 5 + len};
    for (size_t i = 0; hello + i < 4 && i < len; ++i) head[hello + i] = h[5 + i];
    hello += len;
    at += 5 + len;
    if (hello >= 4) {
      if (head[0] != 1) return errs::Unexpected(errs::New("tls: first message is not a ClientHello"));
      size_t mlen = (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
      if (mlen > kMaxClientHello) return errs::Unexpected(errs::New("tls: ClientHello too large"));
      if (hello >= 4 + mlen) return HelloScan{at, 0};
    }
  }
}

namespace {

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
  // After an interrupted read the next call goes on where it stopped.
  errs::Error ReadClientHello() {
    for (;;) {
      auto scan = ScanClientHello(recorded_);
      if (!scan) return scan.error();
      if (scan->end > 0) return {};
      if (auto err = ReadTo(scan->need)) return err;
    }
  }

  std::mutex mu_;  // one reader; guards the fields below
  Validator validator_;
  errs::Error failed_;            // the ClientHello could not be read, or was refused
  std::vector<uint8_t> recorded_;  // the records read so far, replayed to the reader
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<net::Conn> NewTLSDebouncedConn(std::unique_ptr<net::Conn> conn, Validator validator) {
  return std::make_unique<TLSDebouncedConn>(std::move(conn), std::move(validator));
}

}  // namespace debounce
