/*
 * Builds listeners and connections on raw socket descriptors. Listen and Dial turn an address into
 * a socket, going through Resolve for TCP, and hand it to an FdListener or FdConn, which owns it
 * from then on and closes it only in its destructor. Close and Interrupt end a blocked call from
 * another thread by setting an atomic flag first and waking the waiter second, with shutdown() or
 * a WakeFd. The waiter reads the flag again to learn why it woke, so that order must be kept.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/net/neterr.h"

namespace net {

namespace {

// AcceptError and Temporary put this class on the cause, and IsTemporary looks for it, so a retry
// never depends on the message text.
const errs::Class kTemporary("temporary");

std::string ErrnoText(int err) { return std::strerror(err); }

std::string SockaddrString(const sockaddr_storage& ss, socklen_t len) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (ss.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    // An unnamed socket, such as one end of a socketpair, has a length that covers only the
    // family, so there is no path to read.
    if (len <= offsetof(sockaddr_un, sun_path)) return "";
    return std::string(un->sun_path);
  }
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  // Brackets keep the port apart from the colons of the host: ::1 and 80 give [::1]:80, which
  // SplitHostPort can take apart again.
  if (ss.ss_family == AF_INET6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Asks the kernel, so a socket bound to port 0 reports the port it really got. Empty on failure.
std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(ss, len);
}

std::string RemoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(ss, len);
}

// Turns off Nagle's algorithm, so a small write goes out at once instead of waiting for earlier
// data to be acknowledged. A failure is ignored, as it costs only latency.
void TuneTCP(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct HostPort {
  std::string host;
  std::string port;
};

// Cuts at the last colon: "[::1]:80" gives host "::1" and port "80", and ":80" gives an empty
// host. The port text is not checked here but left to getaddrinfo().
errs::Result<HostPort> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return errs::Unexpected(errs::Newf("address {}: missing port in address", addr));
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

// Resolves a TCP address; an empty host means every local address (listen) or loopback (dial).
errs::Result<addrinfo*> Resolve(std::string_view address, bool passive) {
  auto hp = SplitHostPort(address);
  if (!hp) return errs::Unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  int rc = getaddrinfo(host, hp->port.c_str(), &hints, &res);
  if (rc != 0) return errs::Unexpected(errs::Newf("lookup {}: {}", address, gai_strerror(rc)));
  // The list belongs to the caller, who must release it with freeaddrinfo().
  return res;
}


}  // namespace

// A descriptor that poll() can wait on and another thread can make readable.
class WakeFd {
 public:
  // Non-blocking, so that Drain with no wake-up pending returns at once instead of hanging. A
  // failed eventfd() shows only in ok().
  WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Adds one to the counter, which keeps the descriptor readable until Drain. With the counter
  // full the write fails, but then the descriptor is readable already.
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  // Takes back every wake-up so far.
  void Drain() {
    // One read returns the whole counter and sets it to zero, so three wake-ups need one Drain.
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

namespace {

class FdListener : public Listener {
 public:
  FdListener(int fd, std::string network, std::string addr) : fd_(fd), network_(std::move(network)), addr_(std::move(addr)) {}
  ~FdListener() override {
    (void)Close();  // cannot fail: it only marks the listener closed and wakes Accept
    ::close(fd_);
  }

  errs::Result<std::unique_ptr<Conn>> Accept(const context::Context& ctx) override {
    // The callback only ends the poll() below; the loop then asks ctx itself what to return.
    auto reg = ctx.OnDone([this] { wake_.Wake(); });
    for (;;) {
      if (closed_.load()) return errs::Unexpected(ErrClosed());
      if (ctx.Done()) return errs::Unexpected(ctx.Err());
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return errs::Unexpected(errs::Newf("accept {} {}: poll: {}", network_, addr_, ErrnoText(errno)));
      }
      // The wake-up is looked at before the listening socket, so a close or an ended context wins
      // over a connection that arrives at the same moment.
      if (fds[1].revents != 0) {
        if (closed_.load()) return errs::Unexpected(ErrClosed());
        if (ctx.Done()) return errs::Unexpected(ctx.Err());
        // A Close that lands between the check above and this Drain is still noticed, because the
        // loop tests closed_ again before it polls.
        wake_.Drain();  // a stale wake-up
        continue;
      }
      int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) {
        int e = errno;
        // None of these means that the listener is broken, so the wait starts over instead of
        // reporting a failure.
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
        return errs::Unexpected(AcceptError(e, network_, addr_));
      }
      // The connection must block: the plain FdConn::Read has no poll() and would report EAGAIN as
      // an error instead of waiting.
      int flags = fcntl(cfd, F_GETFL);
      if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(cfd, F_SETFL, flags & ~O_NONBLOCK);
      return Accepted(cfd, network_);
    }
  }

  int Fd() const override { return fd_; }

  errs::Error Close() override {
    // The exchange lets only the first Close send a wake-up. The flag is set before the wake-up,
    // so a woken Accept finds it.
    if (closed_.exchange(true)) return {};
    wake_.Wake();
    return {};
  }

  std::string Addr() const override { return addr_; }

 private:
  int fd_;
  std::string network_, addr_;
  std::atomic<bool> closed_{false};
  WakeFd wake_;
};

}  // namespace

const errs::Error& ErrClosed() {
  static const errs::Error e = errs::New("use of closed network connection");
  return e;
}

// Allocated once and never destroyed, so a thread that still returns it while the program's static
// objects are torn down holds a valid reference.
const errs::Error& ErrInterrupted() {
  static const errs::Error& e = *new errs::Error(errs::New("read interrupted"));
  return e;
}

bool IsTemporary(const errs::Error& err) { return kTemporary.Has(err); }

errs::Error AcceptError(int e, std::string_view network, std::string_view addr) {
  errs::Error cause = errs::New(ErrnoText(e));
  std::string text = fmt::format("accept {} {}: {}", network, addr, ErrnoText(e));
  // These concern one pending connection or a passing shortage, not the listener itself: after
  // EMFILE, for example, accept can work again once some descriptor is closed. Other codes, such
  // as EBADF, stay unmarked. The message text is the same either way.
  if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == ECONNRESET ||
      e == ETIMEDOUT || e == EPROTO || e == EPERM) {
    return errs::WithCause(text, kTemporary.Wrap(cause));
  }
  return errs::WithCause(text, cause);
}

std::unique_ptr<FdConn> Accepted(int fd, std::string network) {
  if (network == "tcp") TuneTCP(fd);
  // Read once and kept as text, so LocalAddr and RemoteAddr still answer after the connection has
  // ended.
  std::string local = LocalOf(fd), remote = RemoteOf(fd);
  return std::make_unique<FdConn>(fd, std::move(network), std::move(local), std::move(remote));
}

errs::Error Temporary(const errs::Error& err) {
  // No error stays no error; wrapping it would turn a success into a failure.
  if (!err) return err;
  return errs::WithCause(err.Text(), kTemporary.Wrap(err));
}

FdConn::FdConn(int fd, std::string network, std::string local, std::string remote)
    : fd_(fd), network_(std::move(network)), local_(std::move(local)), remote_(std::move(remote)) {}

FdConn::~FdConn() {
  {
    // The registration goes first, before the descriptor is closed, because its callback calls
    // Close on this object.
    std::lock_guard lock(mu_);
    context::Registration reg = std::move(done_reg_);
  }
  (void)Close();  // cannot fail: shutdown only wakes blocked callers before the close below
  ::close(fd_);
  // An owning raw pointer, so that Read can load it atomically; it is null when interrupts were
  // never enabled. Every Read must have returned by now, since one could still be using it.
  delete wake_.load();
}

errs::Error FdConn::OpError(std::string_view op, int err) const {
  return NetError(errs::Newf("{} {} {}->{}: {}", op, network_, local_, remote_, ErrnoText(err)), err == ETIMEDOUT);
}

errs::Result<size_t> FdConn::Read(std::span<uint8_t> buf) {
  if (WakeFd* wake = wake_.load(std::memory_order_acquire)) return ReadInterruptible(buf, *wake);
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return errs::Unexpected(ErrClosed());
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // Close shuts the socket down, and recv() reports that as 0, just like an end of input from
    // the peer. Only the flag tells the two apart, so it is tested before n.
    if (closed_.load()) return errs::Unexpected(ErrClosed());
    if (n == 0) {
      // A recv() into an empty buffer returns 0 whatever the state of the stream, so this must not
      // pass for end of input.
      if (buf.empty()) return size_t{0};
      return errs::Unexpected(errs::Eof());
    }
    if (errno == EINTR) continue;
    return errs::Unexpected(OpError("read", errno));
  }
}

namespace {
// An interruptible read that waits for a reply first waits in recv() itself, for at most this
// long (SO_RCVTIMEO): a reply that comes soon then costs one system call, not a poll() and a
// read. An interrupt during that wait is seen when it ends; longer waits go on in poll() on the
// socket and the interrupt's event descriptor, which an interrupt wakes at once. A read after
// one that filled its buffer (a long message on its way) does not wait in recv(): the rest most
// often is there, and when it is not, poll() waits for it.
constexpr timeval kBlockingSlice{0, 1000};
}  // namespace

// Tries recv() first and poll() second, and goes round until there is data, an end, an error or an
// interrupt. Data wins over a pending interrupt, so an interrupt never costs bytes.
errs::Result<size_t> FdConn::ReadInterruptible(std::span<uint8_t> buf, WakeFd& wake) {
  // Runs after the caller has cleared interrupt_. A new Interrupt that lands before the Drain may
  // lose its wake-up but keeps its flag, so the next read that finds no data still ends.
  auto interrupted = [&] {
    wake.Drain();
    return closed_.load() ? ErrClosed() : ErrInterrupted();
  };
  bool streaming = streaming_.load(std::memory_order_relaxed);
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return errs::Unexpected(ErrClosed());
    // With an interrupt pending, only data that is there already is taken.
    bool wait = !streaming && !interrupt_.load();
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), wait ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      // With an 8-byte buffer, a read of 8 bytes sets this and a read of 3 clears it. It is only a
      // hint on whether to wait in recv(), so relaxed order is enough.
      streaming_.store(static_cast<size_t>(n) == buf.size(), std::memory_order_relaxed);
      return static_cast<size_t>(n);
    }
    if (closed_.load()) return errs::Unexpected(ErrClosed());
    if (n == 0) {
      if (buf.empty()) return size_t{0};
      return errs::Unexpected(errs::Eof());
    }
    if (errno == EINTR) continue;
    // EAGAIN means that nothing was there for a non-waiting recv(), or that the receive timeout
    // ran out; both go on to poll().
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errs::Unexpected(OpError("read", errno));
    // Taking the flag clears it, so several interrupts before this point end one read, not
    // several.
    if (interrupt_.exchange(false)) return errs::Unexpected(interrupted());
    // Close needs no wake-up of its own here: its shutdown() makes fd_ ready, and the next recv()
    // returns 0 with closed_ set.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return errs::Unexpected(OpError("read", errno));
    // When both are ready the loop goes back to recv() first, and the interrupt stays pending.
    if (fds[1].revents != 0 && fds[0].revents == 0) {
      if (interrupt_.exchange(false)) return errs::Unexpected(interrupted());
      wake.Drain();  // a wake-up left by an interrupt already taken
    }
    streaming = true;  // poll() said there is data, or woke for nothing: do not wait in recv()
  }
}

// Must be called while no Read is running: a plain Read is not woken by Interrupt, and would
// report the receive timeout as an error. A second call returns true and changes nothing; after a
// failure reads keep to the plain path.
bool FdConn::EnableInterrupt() {
  std::lock_guard lock(mu_);
  if (wake_.load() != nullptr) return true;
  auto wake = std::make_unique<WakeFd>();
  if (!wake->ok()) return false;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kBlockingSlice, sizeof kBlockingSlice) != 0) return false;
  // Published last, since Read changes its path as soon as it sees the pointer. The release pairs
  // with the acquire in Read and Interrupt.
  wake_.store(wake.release(), std::memory_order_release);
  return true;
}

void FdConn::Interrupt() {
  WakeFd* wake = wake_.load(std::memory_order_acquire);
  if (wake == nullptr) return;
  // The flag goes before the wake-up. The other way round, a reader could wake, find no flag,
  // drain the wake-up as a stale one and sleep on.
  interrupt_.store(true);
  wake->Wake();
}

// Goes on after a partial send: of 10 bytes with 4 taken, the next call offers the other 6. On an
// error the count already sent is not returned, and empty data returns 0 without touching the
// socket.
errs::Result<size_t> FdConn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load(std::memory_order_relaxed)) return errs::Unexpected(ErrClosed());
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // A send() cut off by our own Close fails with EPIPE; this reports it as a closed connection
    // rather than a broken pipe.
    if (closed_.load()) return errs::Unexpected(ErrClosed());
    return errs::Unexpected(OpError("write", errno));
  }
  return done;
}

errs::Error FdConn::Close() {
  // Set before shutdown(), so that a Read or Write woken by it does not take the close for the
  // peer's doing.
  if (closed_.exchange(true)) return {};
  // Wakes threads blocked in recv/send; the descriptor stays ours until destruction.
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

// Leaves closed_ alone, so reading goes on; a later Write fails with the system's error, not with
// ErrClosed().
errs::Error FdConn::CloseWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return OpError("close", errno);
  return {};
}

void FdConn::CloseOnDone(const context::Context& ctx) {
  // Close cannot fail here and the callback has no one to report to.
  auto reg = ctx.OnDone([this] { (void)Close(); });
  // Guards the hand-over against the destructor's use of done_reg_. A later call replaces the
  // registration kept here.
  std::lock_guard lock(mu_);
  done_reg_ = std::move(reg);
}

errs::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  return ListenControl(network, address, nullptr);
}

errs::Result<std::unique_ptr<Listener>> ListenControl(std::string_view network, std::string_view address,
                                                      const std::function<void(int fd)>& before_listen) {
  if (network == "unix") {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errs::Unexpected(errs::Newf("listen unix {}: {}", address, ErrnoText(errno)));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The path must leave room for a final zero byte: sun_path has 108 bytes on Linux, so 107 is
    // the longest that passes.
    if (address.size() >= sizeof un.sun_path) {
      ::close(fd);
      return errs::Unexpected(errs::Newf("listen unix {}: path too long", address));
    }
    std::memcpy(un.sun_path, address.data(), address.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || ::listen(fd, 1024) != 0) {
      // Saved first, because close() may change errno.
      int e = errno;
      ::close(fd);
      return errs::Unexpected(errs::Newf("listen unix {}: {}", address, ErrnoText(e)));
    }
    return std::make_unique<FdListener>(fd, "unix", std::string(address));
  }
  if (network != "tcp") return errs::Unexpected(errs::Newf("listen {}: unknown network", network));
  auto res = Resolve(address, true);
  if (!res) return errs::Unexpected(res.error());
  errs::Error last;
  // Takes the first address that binds and listens. Each failure overwrites last, so the caller
  // sees the final one, and only if no address worked.
  for (addrinfo* ai = *res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errs::Newf("listen tcp {}: {}", address, ErrnoText(errno));
      continue;
    }
    int one = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. It
    // has to be set before bind().
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      int zero = 0;
      // With this off, one socket on the IPv6 wildcard address takes IPv4 peers too, whatever the
      // system default is.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = errs::Newf("listen tcp {}: {}", address, ErrnoText(errno));
      ::close(fd);
      continue;
    }
    if (before_listen) before_listen(fd);
    if (::listen(fd, 1024) != 0) {
      last = errs::Newf("listen tcp {}: {}", address, ErrnoText(errno));
      ::close(fd);
      continue;
    }
    // Freed only now, because ai points into this list.
    freeaddrinfo(*res);
    return std::make_unique<FdListener>(fd, "tcp", LocalOf(fd));
  }
  freeaddrinfo(*res);
  return errs::Unexpected(last ? last : errs::Newf("listen tcp {}: no address", address));
}

errs::Result<std::unique_ptr<FdConn>> Dial(const context::Context& ctx, std::string_view network,
                                           std::string_view address) {
  if (ctx.Done()) return errs::Unexpected(ctx.Err());
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_UNIX;
  if (network == "unix") {
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    un->sun_family = AF_UNIX;
    if (address.size() >= sizeof un->sun_path) return errs::Unexpected(errs::Newf("dial unix {}: path too long", address));
    std::memcpy(un->sun_path, address.data(), address.size());
    len = sizeof(sockaddr_un);
  } else if (network == "tcp") {
    auto res = Resolve(address, false);
    if (!res) return errs::Unexpected(res.error());
    // The first address found is the one that is tried. The copy lets the list be freed before the
    // connect.
    std::memcpy(&ss, (*res)->ai_addr, (*res)->ai_addrlen);
    len = (*res)->ai_addrlen;
    family = (*res)->ai_family;
    freeaddrinfo(*res);
  } else {
    return errs::Unexpected(errs::Newf("dial {}: unknown network", network));
  }
  // Non-blocking for the connect only, so that the wait can happen in poll(), where the end of ctx
  // can break it.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errs::Unexpected(errs::Newf("dial {} {}: {}", network, address, ErrnoText(errno)));
  auto fail = [&](std::string what) -> errs::Result<std::unique_ptr<FdConn>> {
    ::close(fd);
    return errs::Unexpected(NetError(errs::Newf("dial {} {}: {}", network, address, what), what == ErrnoText(ETIMEDOUT)));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(ErrnoText(errno));
    // Declared before reg, so it is destroyed after it: the callback refers to wake.
    WakeFd wake;
    auto reg = ctx.OnDone([&wake] { wake.Wake(); });
    for (;;) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail(ErrnoText(errno));
      // Tested before the socket, so an ended context wins even if the connect finished at the
      // same moment.
      if (ctx.Done()) {
        reg.Stop();
        ::close(fd);
        return errs::Unexpected(ctx.Err());
      }
      if (fds[0].revents != 0) break;
    }
    reg.Stop();
    // Readiness only says that the attempt is over; SO_ERROR says how, for instance with
    // ECONNREFUSED.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return fail(ErrnoText(soerr));
  }
  // Back to blocking, which Read and Write count on.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string remote = std::string(address);
  if (network == "tcp") {
    TuneTCP(fd);
    remote = RemoteOf(fd);
  }
  return std::make_unique<FdConn>(fd, std::string(network), LocalOf(fd), remote);
}

errs::Result<std::pair<std::unique_ptr<FdConn>, std::unique_ptr<FdConn>>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return errs::Unexpected(errs::Newf("socketpair: {}", ErrnoText(errno)));
  }
  // Both ends are unnamed, so their addresses are empty.
  return std::make_pair(std::make_unique<FdConn>(fds[0], "unix", "", ""), std::make_unique<FdConn>(fds[1], "unix", "", ""));
}

}  // namespace net
