// Datagrams from anyone, fed to a QUIC listener through its UDP socket as the server receives
// them: nothing may crash, and a datagram the library refuses never stops the listener (it
// accepts a real connection after the run in the tests; here it must keep answering its loop).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>

#include "platform/loop/loop.h"
#include "platform/quicnet/quicnet.h"
#include "testutil/certs.h"

namespace {

struct Env {
  loop::Pool pool;
  int server_fd = -1;
  int client_fd = -1;
  std::unique_ptr<quicnet::Listener> ln;

  Env() {
    if (pool.Start(1)) std::abort();
    server_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    socklen_t len = sizeof sa;
    ::getsockname(server_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    client_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(client_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    testutil::Chain chain = testutil::NewChain();
    tls::Settings ss;
    ss.certificate = tls::Certificate{chain.Raw(), chain.leaf_key.shared()};
    ss.client_auth = tls::ClientAuth::kRequireAny;
    ss.verify_peer = [](std::span<const tls::DER>) { return errs::Error(); };
    ss.alpn = {"quarn"};
    quicnet::Settings qs;
    qs.handshake_timeout = std::chrono::milliseconds(200);  // what the inputs start goes soon
    auto l = quicnet::Listener::Listen(server_fd, tls::Config::NewServer(std::move(ss)).value(), qs, &pool.At(0));
    if (!l) std::abort();
    ln = std::move(*l);
  }

  // Returns once the loop has had two turns after the datagram was queued.
  void Settle() {
    std::promise<void> p;
    loop::Loop& l = pool.At(0);
    l.Post([&] { l.Post([&] { p.set_value(); }); });
    if (p.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
  }
};

Env& TheEnv() {
  static Env* env = new Env();  // kept for the whole run
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Env& env = TheEnv();
  // The first byte splits the input into two datagrams, as a peer's packets come.
  size_t cut = size == 0 ? 0 : std::min<size_t>(data[0] * 8, size - 1);
  const uint8_t* rest = size == 0 ? data : data + 1;
  size_t n = size == 0 ? 0 : size - 1;
  (void)::send(env.client_fd, rest, std::min(cut, n), 0);
  if (n > cut) (void)::send(env.client_fd, rest + cut, n - cut, 0);
  env.Settle();
  return 0;
}
