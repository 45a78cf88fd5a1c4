/*
 * Opens, names and closes UDP sockets over the POSIX calls, turning errno into error values. Dial,
 * Listen and ListenShared go through Open, which splits the address, resolves it and tries the
 * results in turn until one socket connects or binds; the returned Socket then owns the
 * descriptor. Receiver skips that path and binds straight to the loopback. Two failures stay
 * recognisable to callers: a lack of kernel buffer space by its error class, an occupied address
 * by its cause.
 */
#include "platform/udp/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace udp {
namespace {

// Given only to ENOBUFS failures in Write, which is how IsNoBufferSpace tells them from other send
// errors.
const errs::Class kNoBufs("udp");

std::string SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sa->sin_addr, host, sizeof(host));
    port = ntohs(sa->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  // Whatever is not IPv4 is read as IPv6, and bracketed so that SplitHostPort can take the result
  // apart again.
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof(host));
  port = ntohs(sa->sin6_port);
  return fmt::format("[{}]:{}", host, port);
}

}  // namespace

errs::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // The bounds test precedes the index: in "[::1]" the bracket is at 4 and the size is 5, so
    // there is no port. "[::1]:53" yields substr(1, 3) = "::1" and substr(6) = "53".
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return errs::Unexpected(errs::Newf("address {}: missing port in address", addr));
    }
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return errs::Unexpected(errs::Newf("address {}: missing port in address", addr));
  }
  // A bare "::1" splits at its last colon, leaving ":" as the host, and is refused; IPv6 hosts
  // need brackets.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    return errs::Unexpected(errs::Newf("address {}: too many colons in address", addr));
  }
  return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

// Nothing to report to from a destructor; close(2) releases the descriptor even when it fails.
Socket::~Socket() { (void)Close(); }

errs::Error Socket::Write(std::span<const uint8_t> data) {
  for (;;) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return {};
    // A signal came before anything was sent, so trying again cannot duplicate the datagram.
    if (errno == EINTR) continue;
    if (errno == ENOBUFS) return kNoBufs.Newf("write: {}", std::strerror(errno));
    return errs::Newf("write udp: {}", std::strerror(errno));
  }
}

bool Socket::IsNoBufferSpace(const errs::Error& err) { return kNoBufs.Has(err); }

errs::Error Socket::SetSendBuffer(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) {
    return errs::Newf("setsockopt: {}", std::strerror(errno));
  }
  return {};
}

errs::Error Socket::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when close fails, or the destructor would close the number again, perhaps after
  // another open had received it.
  fd_ = -1;
  if (rc != 0) return errs::Newf("close udp: {}", std::strerror(errno));
  return {};
}

std::string Socket::LocalAddr() const { return SockName(fd_); }

namespace {

// The first address of addr that a UDP socket can connect to (or, `passive`, bind to).
errs::Result<std::unique_ptr<Socket>> Open(std::string_view addr, bool passive, bool shared = false) {
  auto hp = SplitHostPort(addr);
  if (!hp) return errs::Unexpected(hp.error());
  auto [host, port] = *hp;
  const char* op = passive ? "listen" : "dial";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  // With AI_PASSIVE a null node means the wildcard address, so listening on ":53" covers all
  // interfaces while dialing it reaches 127.0.0.1.
  const char* node = host.empty() ? (passive ? nullptr : "127.0.0.1") : host.c_str();
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(node, port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) return errs::Unexpected(errs::Newf("lookup {}: {}", addr, ::gai_strerror(rc)));
  // Stands if no candidate is tried; otherwise each failed one overwrites it, so the caller hears
  // of the last.
  errs::Error last = errs::Newf("{} udp {}: no address", op, addr);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errs::Newf("{} udp {}: {}", op, addr, std::strerror(errno));
      continue;
    }
    int one = 1;
    if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      last = errs::Newf("{} udp {}: {}", op, addr, std::strerror(errno));
      ::close(fd);
      continue;
    }
    // Connecting a UDP socket sends nothing; it fixes the peer, which lets Write call send without
    // an address.
    if ((passive ? ::bind(fd, ai->ai_addr, ai->ai_addrlen) : ::connect(fd, ai->ai_addr, ai->ai_addrlen)) != 0) {
      std::string text = fmt::format("{} udp {}: {}", op, addr, std::strerror(errno));
      last = errno == EADDRINUSE ? errs::WithCause(std::move(text), ErrAddressInUse()) : errs::New(std::move(text));
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    return std::make_unique<Socket>(fd);
  }
  ::freeaddrinfo(res);
  return errs::Unexpected(last);
}

}  // namespace

errs::Result<std::unique_ptr<Socket>> Dial(const context::Context& ctx, std::string_view addr) {
  if (ctx.Done()) return errs::Unexpected(ctx.Err());
  return Open(addr, false);
}

errs::Result<std::unique_ptr<Socket>> Listen(std::string_view addr) { return Open(addr, true); }

errs::Result<std::unique_ptr<Socket>> ListenShared(std::string_view addr) { return Open(addr, true, true); }

const errs::Error& ErrAddressInUse() {
  static const errs::Error e = errs::New(std::strerror(EADDRINUSE));
  return e;
}

bool IsAddressInUse(const errs::Error& err) { return errs::Is(err, ErrAddressInUse()); }

errs::Result<std::unique_ptr<Receiver>> Receiver::Listen() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::Unexpected(errs::Newf("socket: {}", std::strerror(errno)));
  // 8 << 20 is 8388608 bytes (8 MiB). The result is ignored, since a smaller buffer still
  // receives.
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return errs::Unexpected(errs::Newf("bind: {}", std::strerror(errno)));
  }
  return std::unique_ptr<Receiver>(new Receiver(fd, SockName(fd)));
}

Receiver::~Receiver() { ::close(fd_); }

errs::Result<std::vector<uint8_t>> Receiver::Receive(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, timeout_ms);
  // A timeout (0) and a failed poll (-1) give the same error.
  if (rc <= 0) return errs::Unexpected(errs::New("no datagram"));
  // Larger than any IPv4 UDP payload (at most 65507 bytes), so recv does not cut a datagram short;
  // an empty datagram gives an empty vector.
  std::vector<uint8_t> buf(65536);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return errs::Unexpected(errs::Newf("recv: {}", std::strerror(errno)));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace udp
