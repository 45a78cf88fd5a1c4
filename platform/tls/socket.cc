/*
 * Gives blocking reads and writes over a non-blocking socket, in a way that lets another thread
 * close it. A call registers itself with Enter, tries the system call at once, and sleeps in Wait
 * only when the socket is not ready. Close marks the stream closed, wakes sleepers through an
 * eventfd, and waits for the last Leave before it releases the descriptor. The mutex guards the
 * closed flag and the count of active calls, and is not held during socket input or output.
 */
#include "platform/tls/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tls/tls.h"

namespace tls {
namespace {

// Reads errno, so it must run before any other call that could change it.
errs::Error Errno(std::string_view op) { return errs::Newf("{}: {}", op, std::strerror(errno)); }

errs::Error Closed() { return errs::New("use of closed network connection"); }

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
  return std::string();
}

}  // namespace

// Takes ownership of fd from the start: it is closed on failure too, so the caller must not close
// it again.
errs::Result<std::unique_ptr<SocketStream>> SocketStream::New(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    errs::Error err = Errno("fcntl");
    ::close(fd);
    return errs::Unexpected(err);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Built before the close below, which may overwrite errno.
    errs::Error err = Errno("eventfd");
    ::close(fd);
    return errs::Unexpected(err);
  }
  return std::unique_ptr<SocketStream>(new SocketStream(fd, wake));
}

SocketStream::~SocketStream() {
  (void)Close();
  ::close(wake_);
}

// Checks the flag and counts the caller under one lock, so Close cannot slip between the two. Each
// true result needs one Leave.
bool SocketStream::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  active_++;
  return true;
}

void SocketStream::Leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

bool SocketStream::Wait(short events) {
  pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Looked at first, so closing wins over a socket that is ready as well. Hangups and errors on
    // the socket count as ready, and the retried call then reports them.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

errs::Result<size_t> SocketStream::Read(std::span<uint8_t> buf) {
  if (!Enter()) return errs::Unexpected(Closed());
  errs::Result<size_t> out = 0;
  while (true) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
      out = static_cast<size_t>(n);
      break;
    }
    if (n == 0) {
      out = errs::Unexpected(errs::Eof());
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      out = errs::Unexpected(Errno("read"));
      break;
    }
    if (!Wait(POLLIN)) {
      out = errs::Unexpected(Closed());
      break;
    }
  }
  Leave();
  return out;
}

errs::Result<size_t> SocketStream::Write(std::span<const uint8_t> data) {
  if (!Enter()) return errs::Unexpected(Closed());
  size_t done = 0;
  errs::Error err;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      err = Errno("write");
      break;
    }
    if (!Wait(POLLOUT)) {
      err = Closed();
      break;
    }
  }
  Leave();
  // On failure the bytes already sent are not reported, even if done is above zero.
  if (err) return errs::Unexpected(err);
  return done;
}

errs::Error SocketStream::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return errs::Error();
  closed_ = true;
  // Nothing here reads the eventfd back, so it stays readable and also wakes a call that starts
  // polling later.
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // The wait releases the mutex so that Leave can run. Closing fd_ earlier would let its number be
  // reused while a call still works on it.
  idle_.wait(lock, [&] { return active_ == 0; });
  fd_closed_ = true;
  if (::close(fd_) != 0) return Errno("close");
  return errs::Error();
}

std::string SocketStream::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
  return FormatAddr(ss);
}

std::string SocketStream::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
  return FormatAddr(ss);
}

errs::Result<std::pair<std::unique_ptr<SocketStream>, std::unique_ptr<SocketStream>>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errs::Unexpected(Errno("socketpair"));
  auto a = SocketStream::New(fds[0]);
  // Runs even if the first failed, so that both descriptors have an owner or are closed.
  auto b = SocketStream::New(fds[1]);
  if (!a || !b) return errs::Unexpected(a ? b.error() : a.error());
  return std::make_pair(std::move(*a), std::move(*b));
}

}  // namespace tls
