// Chan: a channel of empty tokens with a fixed number of slots, made on first use.
//
// Zero slots make a rendezvous: Send waits until a receiver takes the token. Close makes every
// later (and every waiting) Recv return at once; Send and Full are not used after Close. The zero
// value is usable: the first operation makes the channel with no slots, unless Make came first.
// All methods are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vrelsignal {

class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Makes the channel with `capacity` slots unless it exists already.
  void Make(size_t capacity);
  // Puts one token in, blocking while there is no room (for a rendezvous: no receiver).
  void Send();
  // Puts one token in when that does not block; true when it did.
  bool TrySend();
  // Takes one token out, blocking while there is none; false when the channel is closed.
  bool Recv();
  // Takes a token when one is there; false otherwise.
  bool TryRecv();
  // True when a Send would block.
  bool Full();
  // Closes the channel; waiting and later receivers return at once.
  void Close();
  bool Closed();

 private:
  bool RoomLocked() const;

  std::mutex mu_;
  std::condition_variable cv_;
  bool made_ = false;      // guarded by mu_
  bool closed_ = false;    // guarded by mu_
  size_t cap_ = 0;         // guarded by mu_
  size_t tokens_ = 0;      // guarded by mu_
  size_t receivers_ = 0;   // receivers waiting in Recv; guarded by mu_
};

}  // namespace vrelsignal
