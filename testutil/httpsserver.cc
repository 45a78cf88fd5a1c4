/*
 * Runs a small HTTPS server on the loopback address for tests, with a certificate from a CA made
 * afresh for each server. One thread accepts connections and starts a further thread for each,
 * which reads a single request, calls the handler and closes. Stop wakes and joins all of these
 * threads, and the destructor relies on that before it frees the TLS context. Handlers run on the
 * connection threads, possibly several at once, so they must guard any state they share.
 */
#include "testutil/httpsserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

#include "testutil/certs.h"

namespace testutil {

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "HTTPSServer: %s failed\n", what);
  std::abort();
}

// A status not listed still gets a phrase, so the status line keeps its three parts.
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

HTTPSServer::HTTPSServer(Handler handler) : handler_(std::move(handler)) {
  // An answer to a client that gave up must not end the test binary.
  ::signal(SIGPIPE, SIG_IGN);
  pkcrypto::PrivateKey ca_key = NewKey();
  CertOptions ca_opts;
  ca_opts.is_ca = true;
  ca_opts.common_name = "test https CA";
  pkcrypto::Certificate ca = MakeCert(ca_key, ca_key, nullptr, ca_opts);
  pkcrypto::PrivateKey leaf_key = NewKey();
  CertOptions leaf_opts;
  leaf_opts.common_name = "localhost";
  leaf_opts.serial = 2;
  // subjectAltName: DNS "localhost", IP 127.0.0.1.
  leaf_opts.extensions.push_back(
      {"2.5.29.17", false, {0x30, 0x11, 0x82, 0x09, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x87, 0x04, 127, 0, 0, 1}});
  pkcrypto::Certificate leaf = MakeCert(leaf_key, ca_key, &ca, leaf_opts);
  (void)pkcrypto::WriteCertPEM(ca_pem_, std::span<const pkcrypto::Certificate>(&ca, 1));

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) Die("SSL_CTX_new");
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) Die("SSL_CTX_use_certificate");
  // Loaded after the certificate, so OpenSSL also checks that the two belong together.
  if (SSL_CTX_use_PrivateKey(ctx, leaf_key.get()) != 1) Die("SSL_CTX_use_PrivateKey");
  ssl_ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("socket");
  // The port stays 0, which lets the system pick a free one; getsockname reads it back for the
  // URL. Servers in parallel tests therefore do not collide.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Die("bind");
  if (::listen(listen_fd_, 64) != 0) Die("listen");
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  url_ = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  if (::pipe2(wake_, O_CLOEXEC) != 0) Die("pipe2");
  // Started last, because Serve and Handle use the socket, the pipe and the TLS context without
  // further checks.
  acceptor_ = std::thread([this] { Serve(); });
}

HTTPSServer::~HTTPSServer() {
  Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// Waits for up to d but returns early once Stop begins, so a handler that delays its answer does
// not hold up the shutdown.
void HTTPSServer::Pause(std::chrono::milliseconds d) {
  mutex::Lock lock(mu_);
  lock.WaitFor(cv_, d, [this] { return stopping_.load(); });
}

void HTTPSServer::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  {
    // stopping_ is set without the lock. Taking it here ensures that a Pause which has just seen
    // false is already waiting when the notification comes.
    mutex::Lock lock(mu_);
    cv_.notify_all();
  }
  // The acceptor polls without a timeout; this byte is what wakes it.
  char b = 0;
  (void)!::write(wake_[1], &b, 1);
  // Once the acceptor has ended, no thread can be added to conns_ and nothing polls the
  // descriptors closed below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    mutex::Lock lock(mu_);
    // Joined outside the lock, since a handler inside Pause needs the mutex to return.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void HTTPSServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A negative result, such as an interruption by a signal, just leads to another poll.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0 || stopping_) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    mutex::Lock lock(mu_);
    conns_.emplace_back([this, fd] { Handle(fd); });
  }
}

void HTTPSServer::Handle(int fd) {
  // Limits each socket read and write to five seconds, so an idle client cannot block its thread,
  // and with it Stop, for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  auto done = [&] {
    SSL_free(ssl);
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) return done();
  std::string in;
  char buf[16384];
  size_t head_end = std::string::npos;
  // Searches all the text so far, so a blank line split across two reads is still found. Bytes
  // after it already belong to the body.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) return done();
    in.append(buf, static_cast<size_t>(n));
  }
  HTTPRequest req;
  std::string head = in.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // The path lies between the first and the last space: "GET /a HTTP/1.1" has them at 3 and 6,
  // which gives the 2 characters from 4.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The last header line has no line break, because head was cut just before the blank line.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are stored in lower case, as the content-length lookup below spells it. A repeated
      // header keeps its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
    }
    pos = e + 2;
  }
  // Text without digits converts to 0, and then no further body is awaited.
  size_t want = static_cast<size_t>(std::strtoull(req.Header("content-length").c_str(), nullptr, 10));
  req.body = in.substr(head_end + 4);
  while (req.body.size() < want) {
    int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) return done();
    req.body.append(buf, static_cast<size_t>(n));
  }
  HTTPResponse resp = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) +
                    "\r\nContent-Type: " + resp.content_type + "\r\nContent-Length: " +
                    std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" + resp.body;
  size_t off = 0;
  // A write may take only part of the data. On an error the rest of the answer is dropped.
  while (off < out.size()) {
    int n = SSL_write(ssl, out.data() + off, static_cast<int>(out.size() - off));
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Tells the client that the answer ended on purpose and was not cut off; it has to precede
  // SSL_free in done.
  SSL_shutdown(ssl);
  done();
}

}  // namespace testutil
