#include "platform/net/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace net {

namespace {

errs::Error SysErr(std::string_view op) { return errs::Newf("{}: {}", op, std::strerror(errno)); }

errs::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return errs::Unexpected(errs::Newf("address {}: missing port in address", addr));
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, port};
}

std::string FormatAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "";
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? FormatAddr(ss) : "";
}

errs::Result<addrinfo*> Resolve(std::string_view addr, bool passive) {
  auto hp = SplitHostPort(addr);
  if (!hp) return errs::Unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  int rc = ::getaddrinfo(host, hp->second.c_str(), &hints, &res);
  if (rc != 0) return errs::Unexpected(errs::Newf("lookup {}: {}", addr, gai_strerror(rc)));
  return res;
}

class TCPListener : public Listener {
 public:
  explicit TCPListener(int fd) : fd_(fd) {}
  ~TCPListener() override { ::close(fd_); }

  errs::Result<std::unique_ptr<Conn>> Accept() override {
    while (true) {
      if (closed_.load()) return errs::Unexpected(errs::New("use of closed network connection"));
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        if (closed_.load()) {
          ::close(c);
          return errs::Unexpected(errs::New("use of closed network connection"));
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::unique_ptr<Conn>(new FdConn(c));
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (closed_.load()) return errs::Unexpected(errs::New("use of closed network connection"));
      return errs::Unexpected(SysErr("accept"));
    }
  }

  errs::Error Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
    return {};
  }

  std::string Addr() const override { return SockName(fd_, false); }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

FdConn::FdConn(int fd) : fd_(fd) {}
FdConn::~FdConn() { ::close(fd_); }

errs::Result<size_t> FdConn::Read(std::span<uint8_t> buf) {
  while (true) {
    if (closed_.load()) return errs::Unexpected(errs::New("use of closed network connection"));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return errs::Unexpected(closed_.load() ? errs::New("use of closed network connection") : errs::Eof());
    if (errno == EINTR) continue;
    return errs::Unexpected(SysErr("read"));
  }
}

errs::Result<size_t> FdConn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return errs::Unexpected(errs::New("use of closed network connection"));
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Unexpected(SysErr("write"));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

errs::Error FdConn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  return {};
}

std::string FdConn::LocalAddr() const { return SockName(fd_, false); }
std::string FdConn::RemoteAddr() const { return SockName(fd_, true); }

errs::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) {
  auto res = Resolve(addr, true);
  if (!res) return errs::Unexpected(res.error());
  errs::Error last = errs::Newf("listen tcp {}: no address", addr);
  // Prefer an IPv6 wildcard (dual-stack) for ":port", as the system's own servers do.
  for (addrinfo* ai = *res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SysErr("socket");
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      last = errs::Newf("listen tcp {}: {}", addr, std::strerror(errno));
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(*res);
    return std::unique_ptr<Listener>(new TCPListener(fd));
  }
  ::freeaddrinfo(*res);
  return errs::Unexpected(last);
}

errs::Result<std::unique_ptr<Conn>> DialTCP(std::string_view addr) {
  auto res = Resolve(addr, false);
  if (!res) return errs::Unexpected(res.error());
  errs::Error last = errs::Newf("dial tcp {}: no address", addr);
  for (addrinfo* ai = *res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      last = errs::Newf("dial tcp {}: {}", addr, std::strerror(errno));
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(*res);
    return std::unique_ptr<Conn>(new FdConn(fd));
  }
  ::freeaddrinfo(*res);
  return errs::Unexpected(last);
}

}  // namespace net
