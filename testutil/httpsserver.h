// A small HTTPS server on a loopback port for tests of HTTP clients: a fresh CA and a server
// certificate for 127.0.0.1 and "localhost", one thread per connection, one request per
// connection, answered by the test's handler.
//
// The handler runs on connection threads, possibly several at once; it owns its own locking.
// Stop (or the destructor) closes the listener, wakes handlers waiting in Pause and joins every
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex/mutex.h"

namespace testutil {

struct HTTPRequest {
  std::string method, path;  // path with its query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

struct HTTPResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class HTTPSServer {
 public:
  using Handler = std::function<HTTPResponse(const HTTPRequest&)>;
  explicit HTTPSServer(Handler handler);
  ~HTTPSServer();
  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string URL() const { return url_; }
  // The CA that signed the server's certificate, in PEM.
  const std::string& CAPEM() const { return ca_pem_; }
  // Waits up to d, or until Stop; for handlers that play a slow server.
  void Pause(std::chrono::milliseconds d);
  void Stop();

 private:
  void Serve();
  void Handle(int fd);

  Handler handler_;
  std::string url_, ca_pem_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutex::Mutex mu_;
  std::condition_variable cv_;  // with mu_: Stop wakes Pause
  std::vector<std::thread> conns_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

}  // namespace testutil
