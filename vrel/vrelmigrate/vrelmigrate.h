// Several protocols on one TCP port, told apart by a fixed-length connection header.
//
// ListenMux reads the first `prefix_len` bytes of every accepted connection and hands the
// connection to the route listener of that header (header consumed) or, for any other header,
// to the default listener (header replayed). HeaderConn is the client side: its first write
// puts the header in front of the data.
//
// Threads: Run accepts on the calling thread and starts one routing thread per accepted
// connection; Run joins them all before it returns, closing connections whose header is still
// being read, so a silent peer cannot hold up shutdown. `mu_` guards routes_ and pending_.
//
// A peer that sends no header within the header time-out is dropped, so it cannot keep a thread
// and a descriptor forever. A temporary accept failure (out of descriptors, ...) pauses the accept
// loop briefly and retries instead of stopping the mux.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/net/listen.h"

namespace vrelmigrate {

inline constexpr std::string_view VRELHeader = "VREL!!!1";
inline constexpr std::string_view VRELNoiseHeader = "VREL!N!1";

class ListenMux;

// The listener of one route, or the default one. Accept takes connections handed over by the
// mux one at a time; Close makes Accept fail with "listener closed".
class RouteListener : public net::Listener {
 public:
  // Waits for a handed-over connection; fails with the listener's error once it is closed, or
  // with the context's error when ctx ends first.
  errs::Result<std::unique_ptr<net::Conn>> Accept(const context::Context& ctx) override;
  errs::Error Close() override;
  std::string Addr() const override { return addr_; }

  // Waits until Accept takes the connection; false when the listener closed first (the
  // connection is then the caller's to close).
  bool HandOver(std::unique_ptr<net::Conn>& conn);
  void CloseWith(errs::Error err);
  bool Closed() const;

 private:
  friend class ListenMux;
  RouteListener(std::string addr, std::function<void()> on_close) : addr_(std::move(addr)), on_close_(std::move(on_close)) {}

  const std::string addr_;
  std::function<void()> on_close_;  // removes the route from the mux
  mutable std::mutex mu_;           // guards everything below
  std::condition_variable cv_;
  std::unique_ptr<net::Conn>* offered_ = nullptr;
  bool taken_ = false;
  bool closed_ = false;
  errs::Error err_;
};

struct MuxOptions {
  // Longest wait for a connection's header; 0 or less waits without a limit.
  std::chrono::milliseconds header_timeout{std::chrono::minutes(2)};
  // Pause after a temporary accept failure before accepting again.
  std::chrono::milliseconds accept_backoff{std::chrono::milliseconds(50)};
  // Told of each connection refused because no thread could be started to read its header;
  // optional.
  std::function<void(const errs::Error&)> log_refused;
};

class ListenMux {
 public:
  ListenMux(std::unique_ptr<net::Listener> base, size_t prefix_len, MuxOptions opts = {});
  ~ListenMux();

  // The listener of a header, made on first request. A header of the wrong length is a
  // programming error and stops the program.
  std::shared_ptr<RouteListener> Route(std::string_view header);
  std::shared_ptr<RouteListener> Default() { return def_; }

  // Runs until the context ends (no error) or the base listener fails (its error).
  errs::Error Run(const context::Context& ctx);

 private:
  void RouteConn(uint64_t id, std::shared_ptr<net::Conn> conn);

  std::unique_ptr<net::Listener> base_;
  const size_t prefix_len_;
  const MuxOptions opts_;
  const std::string addr_;
  std::shared_ptr<RouteListener> def_;

  std::mutex mu_;  // guards routes_, pending_, stopped_
  std::map<std::string, std::shared_ptr<RouteListener>> routes_;
  std::map<uint64_t, std::shared_ptr<net::Conn>> pending_;  // connections whose header is being read
  bool stopped_ = false;
};

std::unique_ptr<ListenMux> NewListenMux(std::unique_ptr<net::Listener> base, size_t prefix_len, MuxOptions opts = {});

// Puts a header in front of the first write.
class HeaderConn : public net::ForwardingConn<> {
 public:
  HeaderConn(std::unique_ptr<net::Conn> conn, std::string header)
      : ForwardingConn(std::move(conn)), header_(std::move(header)) {}
  // The first call writes header and data at once and reports the data's share.
  errs::Result<size_t> Write(std::span<const uint8_t> data) override;

 private:
  std::string header_;
  std::mutex mu_;  // serialises the first write
  bool sent_ = false;
};

std::unique_ptr<net::Conn> NewHeaderConn(std::unique_ptr<net::Conn> conn, std::string header);

}  // namespace vrelmigrate
