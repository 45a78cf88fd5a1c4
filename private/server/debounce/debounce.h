// Debouncer: refuses a connection whose first message (TLS ClientHello, Noise message 1) repeats
// one seen recently, so a recorded first flight cannot simply be sent again.
//
// Entries leave the table by age (older than max age, checked at every validation from the old
// end of an arrival-ordered list) or by count. `mtx_` guards everything; hashing runs outside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "platform/errs/errs.h"
#include "platform/net/net.h"

namespace debounce {

// The cause of every rejection: "duplicate initial message".
const errs::Error& ErrDuplicate();

using Clock = std::function<std::chrono::steady_clock::time_point()>;
// (peer address, first message) -> error; no error accepts.
using Validator = std::function<errs::Error(const std::string& addr, std::span<const uint8_t> msg)>;

class Debouncer {
 public:
  // max_count 0 or less: no count limit. `now` replaces the clock in tests.
  Debouncer(std::chrono::nanoseconds max_age, int64_t max_count, Clock now = nullptr);

  errs::Error ResponderFirstMessageValidator(const std::string& addr, std::span<const uint8_t> msg);
  size_t Size();

 private:
  using Hash = std::array<uint8_t, 32>;
  struct Entry {
    Hash hash;
    std::chrono::steady_clock::time_point first_seen;
    int64_t count;
  };
  struct HashHash {
    size_t operator()(const Hash& h) const {
      size_t v;
      std::memcpy(&v, h.data(), sizeof v);
      return v;
    }
  };

  const std::chrono::nanoseconds max_age_;
  const int64_t max_count_;
  const Clock now_;
  std::mutex mtx_;
  std::list<Entry> entries_;  // newest first
  std::unordered_map<Hash, std::list<Entry>::iterator, HashHash> lookup_;
};

std::unique_ptr<Debouncer> NewDebouncer(std::chrono::nanoseconds max_age, int64_t max_count);

// Where the TLS records that hold one whole ClientHello end in `recorded` (the first bytes of a
// connection): `end` once they are all there; otherwise `need`, the length `recorded` must reach
// before the answer can change. Bytes that cannot begin a TLS connection are an error.
struct HelloScan {
  size_t end = 0;
  size_t need = 0;
};
errs::Result<HelloScan> ScanClientHello(std::span<const uint8_t> recorded);

// Wraps an accepted TLS connection: the first read collects one complete ClientHello, passes
// the bytes to the validator and then replays them to the reader.
std::unique_ptr<net::Conn> NewTLSDebouncedConn(std::unique_ptr<net::Conn> conn, Validator validator);

}  // namespace debounce
