// Connections fed through a pipe (as QUIC streams are) instead of a socket the loop reads.
#include "vrel/vrelserver/loopconn.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/net/neterr.h"
#include "testutil/vreltest/vreltest.h"
#include "vrel/vrelconn/conn.h"
#include "vrel/vrelmux/mux.h"
#include "vrel/vrelserver/server.h"
#include "vrel/vrelwire/wire.h"

namespace vrelserver {
namespace {

using vreltest::BytesMessage;

// An in-memory stream with a small window each way: the server's end is a Pipe run on a loop,
// the client's a blocking byte stream. Either side blocks (client) or is refused (server)
// while the other has not taken what is in flight.
struct Link {
  explicit Link(loop::Loop& l, size_t w) : loop(l), window(w) {}
  loop::Loop& loop;
  const size_t window;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> to_server, to_client;
  bool client_closed = false, server_closed = false, interrupt = false;
  errs::Error fail;       // set: the connection failed
  int full_writes = 0;    // server writes refused for want of window
  int closes = 0;         // Pipe::Close calls
  std::function<void()> ready;  // loop thread only
};

void Wake(const std::shared_ptr<Link>& l) {
  l->loop.Post([l] {
    if (l->ready) l->ready();
  });
}

class ServerEnd final : public Pipe {
 public:
  explicit ServerEnd(std::shared_ptr<Link> l) : l_(std::move(l)) {}
  void Start(std::function<void()> ready) override {
    EXPECT_TRUE(l_->loop.InLoopThread());
    l_->ready = std::move(ready);
    Wake(l_);
  }
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    EXPECT_TRUE(l_->loop.InLoopThread());
    std::lock_guard g(l_->mu);
    if (l_->fail) return errs::Unexpected(l_->fail);
    if (l_->to_server.empty()) {
      if (l_->client_closed) return errs::Unexpected(errs::Eof());
      return 0;
    }
    size_t n = std::min(buf.size(), l_->to_server.size());
    std::copy_n(l_->to_server.begin(), n, buf.begin());
    l_->to_server.erase(l_->to_server.begin(), l_->to_server.begin() + static_cast<ptrdiff_t>(n));
    l_->cv.notify_all();
    return n;
  }
  bool Readable() override {
    std::lock_guard g(l_->mu);
    return l_->fail || !l_->to_server.empty() || l_->client_closed;
  }
  errs::Result<size_t> Write(std::span<const uint8_t> data) override {
    EXPECT_TRUE(l_->loop.InLoopThread());
    std::lock_guard g(l_->mu);
    if (l_->fail) return errs::Unexpected(l_->fail);
    if (l_->client_closed) return errs::Unexpected(errs::New("peer gone"));
    size_t room = l_->window - std::min(l_->window, l_->to_client.size());
    size_t n = std::min(room, data.size());
    if (n < data.size()) ++l_->full_writes;
    l_->to_client.insert(l_->to_client.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    l_->cv.notify_all();
    return n;
  }
  errs::Error Close() override {
    EXPECT_TRUE(l_->loop.InLoopThread());
    l_->ready = nullptr;
    std::lock_guard g(l_->mu);
    l_->server_closed = true;
    ++l_->closes;
    l_->cv.notify_all();
    return {};
  }
  std::string LocalAddr() const override { return "server"; }
  std::string RemoteAddr() const override { return "client"; }

 private:
  std::shared_ptr<Link> l_;
};

class ClientEnd final : public net::ByteStream {
 public:
  explicit ClientEnd(std::shared_ptr<Link> l) : l_(std::move(l)) {}
  ~ClientEnd() override { (void)Close(); }
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock g(l_->mu);
    l_->cv.wait(g, [&] { return !l_->to_client.empty() || l_->server_closed || l_->interrupt || l_->client_closed; });
    if (!l_->to_client.empty()) {
      size_t n = std::min(buf.size(), l_->to_client.size());
      std::copy_n(l_->to_client.begin(), n, buf.begin());
      l_->to_client.erase(l_->to_client.begin(), l_->to_client.begin() + static_cast<ptrdiff_t>(n));
      g.unlock();
      Wake(l_);  // room to send again
      return n;
    }
    if (l_->interrupt) {
      l_->interrupt = false;
      return errs::Unexpected(net::ErrInterrupted());
    }
    return errs::Unexpected(errs::Eof());
  }
  errs::Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t off = 0;
    while (off < data.size()) {
      std::unique_lock g(l_->mu);
      l_->cv.wait(g, [&] { return l_->to_server.size() < l_->window || l_->server_closed; });
      if (l_->server_closed) return errs::Unexpected(errs::New("server gone"));
      size_t n = std::min(data.size() - off, l_->window - l_->to_server.size());
      l_->to_server.insert(l_->to_server.end(), data.begin() + static_cast<ptrdiff_t>(off),
                           data.begin() + static_cast<ptrdiff_t>(off + n));
      off += n;
      g.unlock();
      Wake(l_);
    }
    return data.size();
  }
  errs::Error Close() override {
    {
      std::lock_guard g(l_->mu);
      if (l_->client_closed) return {};
      l_->client_closed = true;
      l_->cv.notify_all();
    }
    Wake(l_);
    return {};
  }
  bool EnableInterrupt() override { return true; }
  void Interrupt() override {
    std::lock_guard g(l_->mu);
    l_->interrupt = true;
    l_->cv.notify_all();
  }

 private:
  std::shared_ptr<Link> l_;
};

struct Svc {};

class Desc : public vrel::Description {
 public:
  int NumMethods() const override { return 1; }
  vrel::MethodEntry Method(int i) const override {
    if (i != 0) return {};
    return {.rpc = "/pipe.Svc/Echo",
            .encoding = &vreltest::Bytes(),
            .receiver = [](const std::any&, const context::Context&, vrel::Message* in, vrel::Stream*)
                -> errs::Result<std::unique_ptr<vrel::Message>> {
              return std::make_unique<BytesMessage>(static_cast<BytesMessage*>(in)->Text());
            },
            .method = {.num_params = 3, .num_results = 2, .new_request = [] { return std::make_unique<BytesMessage>(); },
                       .type_name = "func(*Svc, context.Context, *Bytes) (*Bytes, error)"},
            .ok = true};
  }
};

struct PipeFixture {
  explicit PipeFixture(size_t window) {
    Options opts;
    opts.Log = [this](const errs::Error& err) {
      std::lock_guard g(log_mu);
      logged.push_back(err);
    };
    server = std::make_unique<Server>(mux, std::move(opts));
    EXPECT_FALSE(mux.Register(&svc, Desc()));
    EXPECT_FALSE(pool.Start(1));
    std::tie(ctx, cancel) = context::WithCancel(context::Background());
    link = std::make_shared<Link>(pool.At(0), window);
    std::promise<void> started;
    pool.At(0).Post([&] {
      server->ServeOnLoop(ctx, pool.At(0), std::make_unique<ServerEnd>(link));
      started.set_value();
    });
    EXPECT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    conn = std::make_unique<vrelconn::Conn>(std::make_shared<ClientEnd>(link), vrelconn::Options{});
  }
  ~PipeFixture() {
    cancel();
    WaitEnded();
    conn.reset();
    pool.Stop();
  }
  void WaitEnded() {
    auto f = std::async(std::launch::async, [this] { server->WaitLoopConns(); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  errs::Error Echo(const std::string& in, std::string* out) {
    BytesMessage req(in), resp;
    errs::Error err = conn->Invoke(context::Background(), "/pipe.Svc/Echo", vreltest::Bytes(), req, resp);
    if (out) *out = resp.Text();
    return err;
  }

  Svc svc;
  vrelmux::Mux mux;
  std::unique_ptr<Server> server;
  loop::Pool pool;
  context::Context ctx;
  context::CancelFunc cancel;
  std::shared_ptr<Link> link;
  std::unique_ptr<vrelconn::Conn> conn;
  std::mutex log_mu;
  std::vector<errs::Error> logged;
};

// Calls far larger than the window go through: the server writes what the window takes and
// goes on when the client reads; the client's writes wait until the server has read.
TEST(PipeConn, CallsThroughASmallWindowBothWays) {
  PipeFixture f(1000);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string in(static_cast<size_t>(1 + (t * 10 + i) * 7919 % 200000), static_cast<char>('a' + t)), out;
        if (!f.Echo(in, &out) && out == in) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 30);
  std::lock_guard g(f.link->mu);
  EXPECT_GT(f.link->full_writes, 0);
}

// How a pipe connection ends: the peer's end of input, the server's context, the pipe's
// failure. Each ends the connection and closes the pipe once; a failure is what is logged.
TEST(PipeConn, Ends) {
  enum class By { kPeerClose, kContext, kFailure };
  for (By by : {By::kPeerClose, By::kContext, By::kFailure}) {
    SCOPED_TRACE(static_cast<int>(by));
    PipeFixture f(64 << 10);
    std::string out;
    ASSERT_FALSE(f.Echo("first", &out));
    EXPECT_EQ(out, "first");
    const errs::Error failure = errs::New("stream broke");
    switch (by) {
      case By::kPeerClose:
        (void)f.conn->Close();
        break;
      case By::kContext:
        f.cancel();
        break;
      case By::kFailure: {
        std::lock_guard g(f.link->mu);
        f.link->fail = failure;
      }
        Wake(f.link);
        break;
    }
    f.WaitEnded();
    EXPECT_EQ(f.server->LoopConns(), 0u);
    {
      std::lock_guard g(f.link->mu);
      EXPECT_EQ(f.link->closes, 1);
      EXPECT_TRUE(f.link->server_closed);
    }
    if (by == By::kFailure) {
      std::lock_guard g(f.log_mu);
      ASSERT_EQ(f.logged.size(), 1u);
      EXPECT_TRUE(errs::Is(f.logged[0], failure)) << f.logged[0].Text();
    }
    if (by != By::kPeerClose) {
      EXPECT_TRUE(f.Echo("after", nullptr));
    }
  }
}

// A long call on a worker whose receive finds nothing yet, on a connection that ends before the
// worker starts to wait (here: the answer it sent is stuck in the pipe, whose next write fails).
// The receive returns the connection's end instead of waiting for a wake-up that never comes,
// and the connection leaves the server.
TEST(PipeConn, WorkerReceiveOnAConnectionThatEndsMeanwhile) {
  const errs::Error failure = errs::New("stream broke");
  auto link_slot = std::make_shared<std::shared_ptr<Link>>();
  std::promise<errs::Error> second_recv;
  class Handler final : public vrel::Handler {
   public:
    Handler(std::shared_ptr<std::shared_ptr<Link>> l, errs::Error f, std::promise<errs::Error>& p)
        : l_(std::move(l)), failure_(std::move(f)), p_(p) {}
    errs::Error HandleRPC(vrel::Stream& st, std::string_view) override {
      BytesMessage m;
      if (errs::Error err = st.MsgRecv(m, vreltest::Bytes())) return err;
      Link& link = **l_;
      // More than the window: the rest waits in the connection, as the peer never reads.
      if (errs::Error err = st.MsgSend(BytesMessage(std::string(link.window * 4, 'x')), vreltest::Bytes())) return err;
      {
        std::lock_guard g(link.mu);
        link.fail = failure_;  // seen at the loop's next write, inside the receive below
      }
      errs::Error err = st.MsgRecv(m, vreltest::Bytes());
      p_.set_value(err);
      return err;
    }

   private:
    std::shared_ptr<std::shared_ptr<Link>> l_;
    errs::Error failure_;
    std::promise<errs::Error>& p_;
  } handler(link_slot, failure, second_recv);

  Options opts;
  opts.RunsLong = [](std::string_view) { return true; };
  Server server(handler, std::move(opts));
  loop::Pool pool;
  ASSERT_FALSE(pool.Start(1));
  auto workers = std::make_unique<loop::WorkerPool>();
  ASSERT_FALSE(workers->Start(1));
  server.SetWorkers(workers.get());
  auto link = std::make_shared<Link>(pool.At(0), 100);
  *link_slot = link;
  {
    // Invoke and one message, the sending side left open.
    std::vector<uint8_t> in;
    const std::string rpc = "/pipe.Svc/Stream", msg = "one";
    vrelwire::AppendFrame(in, {.Data = std::span(reinterpret_cast<const uint8_t*>(rpc.data()), rpc.size()),
                               .Id = {1, 1}, .kind = vrelwire::Kind::Invoke, .Done = true});
    vrelwire::AppendFrame(in, {.Data = std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
                               .Id = {1, 2}, .kind = vrelwire::Kind::Message, .Done = true});
    std::lock_guard g(link->mu);
    link->to_server.assign(in.begin(), in.end());
  }
  pool.At(0).Post([&] { server.ServeOnLoop(context::Background(), pool.At(0), std::make_unique<ServerEnd>(link)); });

  auto got = second_recv.get_future();
  bool returned = got.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Polled, not waited for: a connection that never leaves must fail the test, not hang it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.LoopConns() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool left = server.LoopConns() == 0;
  if (!returned || !left) {
    // The worker waits for good: its pool (and the connection it holds) cannot be stopped.
    (void)workers.release();
    ADD_FAILURE() << "receive returned: " << returned << ", connection left: " << left;
    pool.Stop();
    return;
  }
  EXPECT_TRUE(errs::Is(got.get(), failure));
  EXPECT_EQ(server.LoopConns(), 0u);
  workers->Stop();
  pool.Stop();
}

}  // namespace
}  // namespace vrelserver
