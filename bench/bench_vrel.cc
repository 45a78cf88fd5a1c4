// Unary calls over vrel on plain-TCP loopback connections served on an event loop, beside a raw
// TCP ping-pong between two threads (the floor: one wake-up each way) and a redis-server
// answering ZADD and PING on one connection (QUARN_TEST_REDIS_ADDR; the anchor for one connection's calls per second, measured in
// the same run with the smallest client there is). Counters: calls per second and heap
// allocations per call (client and server together, they share the process).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "platform/loop/loop.h"
#include "platform/net/net.h"
#include "satellite/internalpb/workqueue_vrel.h"
#include "testutil/vreltest/vreltest.h"
#include "testutil/workqstub/workqstub.h"
#include "vrel/vrelconn/conn.h"
#include "vrel/vrelmux/mux.h"
#include "vrel/vrelserver/server.h"

namespace {

constexpr int kMaxConns = 16;

// One server on a loopback port serving the job queue stub with every server connection on one
// event loop (the listening server's way: no thread per connection), and kMaxConns client
// connections to it; built once, kept for the whole run.
struct Env {
  Env() : stub(std::make_shared<workqstub::StubWorkQueue>(1000)), server(mux, ServerOptions(mux)) {
    if (internalpb::VRELRegisterWorkQueue(mux, stub) || pool.Start(1)) std::abort();
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    if (!ln) std::abort();
    for (int i = 0; i < kMaxConns; ++i) {
      std::unique_ptr<net::Conn> accepted;
      std::thread acc([&] { accepted = std::move(*(*ln)->Accept(context::Background())); });
      auto c = net::Dial(context::Background(), "tcp", (*ln)->Addr());
      acc.join();
      if (!c || !accepted) std::abort();
      auto* fdc = dynamic_cast<net::FdConn*>(accepted.get());
      if (fdc == nullptr) std::abort();
      auto holder = std::make_shared<std::unique_ptr<net::Conn>>(std::move(accepted));
      loop::Loop& l = pool.At(0);
      l.Post([this, holder, fd = fdc->Fd(), &l] {
        server.ServeOnLoop(context::Background(), l, fd, std::move(*holder), std::make_unique<vrelserver::PlainCodec>());
      });
      conns.push_back(std::make_unique<vrelconn::Conn>(std::shared_ptr<vrel::Transport>(std::move(*c)), ClientOptions()));
    }
  }
  // The options the listening server gives its RPC servers.
  static vrelserver::Options ServerOptions(const vrelmux::Mux& mux) {
    vrelserver::Options o;
    o.Manager.WriterBufferSize = 64000;
    o.Manager.Stream.SplitSize = 7936;
    o.Manager.SoftCancel = true;
    o.Manager.InactivityTimeout = std::chrono::nanoseconds(-1);
    o.CollectStats = true;
    o.KnownRPC = [&mux](std::string_view rpc) { return mux.Has(rpc); };
    return o;
  }
  // The client connection's settings of the dialer.
  static vrelconn::Options ClientOptions() {
    vrelconn::Options o;
    o.Manager.WriterBufferSize = 64000;
    o.Manager.Stream.SplitSize = 7936;
    o.Manager.SoftCancel = true;
    return o;
  }

  std::shared_ptr<workqstub::StubWorkQueue> stub;
  vrelmux::Mux mux;
  vrelserver::Server server;
  loop::Pool pool;
  std::vector<std::unique_ptr<vrelconn::Conn>> conns;
};

Env& GetEnv() {
  static Env* env = new Env();  // lives until the process ends
  return *env;
}

void ReportAllocs(benchmark::State& state, uint64_t before) {
  if (state.thread_index() != 0) return;
  double calls = static_cast<double>(state.iterations()) * state.threads();
  state.counters["allocs/call"] = static_cast<double>(benchalloc::Count() - before) / calls;
}

// Unary calls of `method` on this thread's connection; `ok` checks the last response.
template <class Resp, class Req, class Check>
void Unary(benchmark::State& state, const char* method, const Req& req, Check ok) {
  vrelconn::Conn& conn = *GetEnv().conns[state.thread_index()];
  const auto& enc = internalpb::vrelEncoding_File_workqueue_proto::Get();
  Resp resp;
  uint64_t before = benchalloc::Count();
  for (auto _ : state) {
    if (auto err = conn.Invoke(context::Background(), method, enc, req, resp)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  if (!ok(resp)) state.SkipWithError("wrong answer");
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ReportAllocs(state, before);
}

void BM_UnaryLen(benchmark::State& state) {
  internalpb::WorkQueueLengthRequest req;
  req.Placement = 3;
  Unary<internalpb::WorkQueueLengthResponse>(state, "/workqueue.WorkQueue/Len", req,
                                             [](const auto& resp) { return resp.RepairLength == 30; });
}
BENCHMARK(BM_UnaryLen)->UseRealTime()->Threads(1)->Threads(16);

void BM_UnaryPop1000(benchmark::State& state) {
  internalpb::WorkQueuePopRequest req;
  req.Limit = 1000;
  Unary<internalpb::WorkQueuePopResponse>(state, "/workqueue.WorkQueue/Pop", req,
                                          [](const auto& resp) { return resp.Jobs.size() == 1000; });
}
BENCHMARK(BM_UnaryPop1000)->UseRealTime()->Threads(1)->Threads(16);

// The floor: 16 bytes there and back between two threads on one TCP loopback connection.
void BM_RawLoopbackPingPong(benchmark::State& state) {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  if (!ln) return state.SkipWithError("listen");
  std::unique_ptr<net::Conn> srv;
  std::thread acc([&] { srv = std::move(*(*ln)->Accept(context::Background())); });
  auto cli = net::Dial(context::Background(), "tcp", (*ln)->Addr());
  acc.join();
  std::thread echo([&] {
    uint8_t buf[16];
    for (;;) {
      size_t got = 0;
      while (got < sizeof buf) {
        auto n = srv->Read(std::span<uint8_t>(buf + got, sizeof buf - got));
        if (!n) return;
        got += *n;
      }
      if (!srv->Write(buf)) return;
    }
  });
  uint8_t msg[16] = {1};
  uint8_t buf[16];
  for (auto _ : state) {
    (void)(*cli)->Write(msg);
    size_t got = 0;
    while (got < sizeof buf) {
      auto n = (*cli)->Read(std::span<uint8_t>(buf + got, sizeof buf - got));
      if (!n) break;
      got += *n;
    }
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  (void)(*cli)->Close();  // only ends the echo thread, joined next
  echo.join();
}
BENCHMARK(BM_RawLoopbackPingPong)->UseRealTime();

// One Redis command after the other on one connection, each reply read whole (one line: the
// replies asked for here are integers and simple strings).
void RedisOneConn(benchmark::State& state, bool zadd) {
  const char* addr = std::getenv("QUARN_TEST_REDIS_ADDR");
  if (addr == nullptr) return state.SkipWithError("QUARN_TEST_REDIS_ADDR is not set");
  auto c = net::Dial(context::Background(), "tcp", addr);
  if (!c) return state.SkipWithError("dial redis");
  std::string member(16, 'm');
  std::string cmd = zadd ? "*4\r\n$4\r\nZADD\r\n$9\r\nbench:vrl\r\n$3\r\n0.5\r\n$16\r\n" + member + "\r\n"
                         : "*1\r\n$4\r\nPING\r\n";
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size());
  uint8_t buf[256];
  for (auto _ : state) {
    if (!(*c)->Write(out)) return state.SkipWithError("write");
    size_t got = 0;
    while (got < 2 || buf[got - 1] != '\n') {
      auto n = (*c)->Read(std::span<uint8_t>(buf + got, sizeof buf - got));
      if (!n) return state.SkipWithError("read");
      got += *n;
    }
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_RedisZaddOneConn(benchmark::State& state) { RedisOneConn(state, true); }
BENCHMARK(BM_RedisZaddOneConn)->UseRealTime();
void BM_RedisPingOneConn(benchmark::State& state) { RedisOneConn(state, false); }
BENCHMARK(BM_RedisPingOneConn)->UseRealTime();

}  // namespace
