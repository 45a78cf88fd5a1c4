#include "private/server/front.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/net/net.h"
#include "vrel/vrelmigrate/vrelmigrate.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// Keeps a served connection watched on the loop it was given, as an RPC server does.
class Held final : public loop::Watcher {
 public:
  void OnReady(uint32_t) override {}
};

// Plain-route connections dialled one after another: the loop index each one is served on.
std::vector<size_t> ServedLoops(size_t loops, size_t conns_per_loop, int dials) {
  loop::Pool pool;
  EXPECT_FALSE(pool.Start(loops));
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln) << ln.error().Text();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> served;
  std::vector<int> fds;
  std::vector<std::unique_ptr<net::Conn>> held_conns;  // loop threads add, the test reads after Shutdown
  std::vector<std::unique_ptr<Held>> watchers;
  FrontOptions opts;
  opts.conns_per_loop = conns_per_loop;
  Front front(pool, opts);
  Port port;
  port.fd = (*ln)->Fd();
  port.addr = (*ln)->Addr();
  port.plain_serve = [&](loop::Loop& l, int fd, std::unique_ptr<net::Conn> conn, std::unique_ptr<vrelserver::Codec>) {
    auto w = std::make_unique<Held>();
    EXPECT_FALSE(l.Watch(fd, EPOLLRDHUP, w.get()));
    size_t li = 0;
    while (&pool.At(li) != &l) ++li;
    std::lock_guard lock(mu);
    served.push_back(li);
    fds.push_back(fd);
    held_conns.push_back(std::move(conn));
    watchers.push_back(std::move(w));
    cv.notify_all();
  };
  front.Listen(std::move(port), [](errs::Error err) { ADD_FAILURE() << err.Text(); });
  std::vector<std::unique_ptr<net::FdConn>> peers;
  std::string_view h = vrelmigrate::VRELHeader;
  for (int i = 0; i < dials; ++i) {
    auto c = net::Dial(context::Background(), "tcp", (*ln)->Addr());
    EXPECT_TRUE(c);
    if (!c) break;
    EXPECT_TRUE((*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size())));
    peers.push_back(std::move(*c));
    std::unique_lock lock(mu);
    // Each one is served before the next is dialled, so the placement sees it.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return served.size() == static_cast<size_t>(i + 1); }));
  }
  front.Shutdown();
  // Unwatched on their loops before the pool stops.
  for (size_t li = 0; li < pool.Size(); ++li) {
    std::mutex dmu;
    std::condition_variable dcv;
    bool done = false;
    pool.At(li).Post([&, li] {
      std::lock_guard lock(mu);
      for (size_t k = 0; k < held_conns.size(); ++k) {
        if (served[k] == li) pool.At(li).Unwatch(fds[k]);
      }
      std::lock_guard dl(dmu);
      done = true;
      dcv.notify_all();
    });
    std::unique_lock dl(dmu);
    EXPECT_TRUE(dcv.wait_for(dl, 10s, [&] { return done; }));
  }
  pool.Stop();
  std::lock_guard lock(mu);
  return served;
}

TEST(FrontTest, ConnectionsFillALoopBeforeTheNext) {
  struct Case {
    size_t loops, conns_per_loop;
    int dials;
    std::vector<size_t> want;
  };
  // Loop 0 also watches the listening socket.
  const Case cases[] = {
      // Round robin.
      {3, 0, 6, {0, 1, 2, 0, 1, 2}},
      // Two on loop 0 (beside the listener), three on each other loop, then the fewest.
      {3, 3, 10, {0, 0, 1, 1, 1, 2, 2, 2, 0, 1}},
      // One connection per loop, the listener's loop last.
      {3, 1, 4, {1, 2, 0, 1}},
      // A single loop takes everything.
      {1, 4, 6, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loops << " loops, " << c.conns_per_loop << " per loop");
    EXPECT_EQ(ServedLoops(c.loops, c.conns_per_loop, c.dials), c.want);
  }
}

}  // namespace
}  // namespace server
