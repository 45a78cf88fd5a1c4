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

class TLSDebouncedConn final : public net::Conn {
 public:
  TLSDebouncedConn(std::unique_ptr<net::Conn> conn, Validator v) : conn_(std::move(conn)), validator_(std::move(v)) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (validator_) {
      if (auto err = ReadClientHello()) return errs::Unexpected(err);
      if (auto err = validator_(conn_->RemoteAddr(), recorded_)) return errs::Unexpected(err);
      validator_ = nullptr;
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
  errs::Result<size_t> Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  errs::Error Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  errs::Error ReadN(size_t n) {
    size_t start = recorded_.size();
    recorded_.resize(start + n);
    size_t got = 0;
    while (got < n) {
      auto r = conn_->Read(std::span<uint8_t>(recorded_.data() + start + got, n - got));
      if (!r) return r.error();
      got += *r;
    }
    return {};
  }

  // Reads TLS records until they hold one whole handshake message, which must be a ClientHello.
  errs::Error ReadClientHello() {
    std::vector<uint8_t> hs;
    for (;;) {
      size_t at = recorded_.size();
      if (auto err = ReadN(5)) return err;
      if (recorded_[at] != 22) return errs::New("tls: first record is not a handshake");
      size_t len = (size_t{recorded_[at + 3]} << 8) | recorded_[at + 4];
      if (len == 0 || len > 16384 + 2048) return errs::New("tls: bad record length");
      if (auto err = ReadN(len)) return err;
      hs.insert(hs.end(), recorded_.begin() + at + 5, recorded_.end());
      if (hs.size() >= 4) {
        if (hs[0] != 1) return errs::New("tls: first message is not a ClientHello");
        size_t mlen = (size_t{hs[1]} << 16) | (size_t{hs[2]} << 8) | hs[3];
        if (mlen > kMaxClientHello) return errs::New("tls: ClientHello too large");
        if (hs.size() >= 4 + mlen) return {};
      }
    }
  }

  std::unique_ptr<net::Conn> conn_;
  std::mutex mu_;  // one reader; guards the fields below
  Validator validator_;
  std::vector<uint8_t> recorded_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<net::Conn> NewTLSDebouncedConn(std::unique_ptr<net::Conn> conn, Validator validator) {
  return std::make_unique<TLSDebouncedConn>(std::move(conn), std::move(validator));
}

}  // namespace debounce
