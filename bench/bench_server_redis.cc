// The workq program's server beside a TLS redis-server measured in the same run: server CPU per
// unary Push and Pop against redis-server's per ZADD and ZPOPMIN (redis-benchmark --tls), calls
// per second and p99 latency at 1, 16 and 50 connections; the cost of a burst of header-only
// peers and its delay to an authenticated connect-and-call; threads and resident memory of idle
// authenticated connections. CPU is read from /proc for the server process alone.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/net/net.h"
#include "platform/tls/tls.h"
#include "testutil/certs.h"
#include "testutil/workqclient/process.h"
#include "testutil/workqclient/workqclient.h"
#include "vrel/vrelmigrate/vrelmigrate.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double CPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Threads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) ++n;
  return n;
}

void RaiseLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

struct Env {
  std::string dir;
  testutil::Chain server = testutil::NewChain();
  identity::FullIdentity client;
  quarn::NodeID server_id;
  std::string addr = workqclient::FreeAddr();
  std::unique_ptr<workqclient::Process> workq;
  std::unique_ptr<workqclient::Process> redis;
  int redis_port = 0;

  Env() {
    RaiseLimit();
    char tmpl[] = "/tmp/bench-server-redis-XXXXXX";
    dir = mkdtemp(tmpl);
    workqclient::WriteServerDirs(dir, server.ChainPEM(), server.KeyPEM());
    auto c = testutil::NewChain();
    client = identity::FullIdentityFromPEM(c.ChainPEM(), c.KeyPEM()).value();
    server_id = identity::FullIdentityFromPEM(server.ChainPEM(), server.KeyPEM()).value().ID;
    workq = std::make_unique<workqclient::Process>(
        WORKQ_BINARY,
        std::vector<std::string>{"--config-dir=" + dir + "/config", "--identity-dir=" + dir + "/identity",
                                 "--listen-address=" + addr, "--debug.addr=127.0.0.1:0",
                                 "--tls.revocation-dburl=bolt://" + dir + "/revocations.db",
                                 "--tls.use-peer-ca-whitelist=false", "--log.level=error"},
        dir + "/workq.stderr");
    std::string raddr = workqclient::FreeAddr();
    redis_port = std::stoi(raddr.substr(raddr.rfind(':') + 1));
    std::ofstream(dir + "/redis.crt") << server.ChainPEM();
    std::ofstream(dir + "/redis.key") << server.KeyPEM();
    redis = std::make_unique<workqclient::Process>(
        "/usr/bin/redis-server",
        std::vector<std::string>{"--port", "0", "--tls-port", std::to_string(redis_port), "--tls-cert-file",
                                 dir + "/redis.crt", "--tls-key-file", dir + "/redis.key", "--tls-ca-cert-file",
                                 dir + "/redis.crt", "--tls-auth-clients", "no", "--save", "", "--appendonly", "no",
                                 "--bind", "127.0.0.1"},
        dir + "/redis.stderr");
  }
  ~Env() {
    workq->Signal(SIGINT);
    workq->Wait(10s);
    redis->Signal(SIGTERM);
    redis->Wait(10s);
    fs::remove_all(dir);
  }
  bool Ready() {
    return workqclient::WaitListening(addr, 10s) &&
           workqclient::WaitListening("127.0.0.1:" + std::to_string(redis_port), 10s);
  }
};

Env& GetEnv() {
  static Env* env = new Env();
  return *env;
}

struct RedisResult {
  double rps = 0, p99_ms = 0, cpu_s = 0;
  bool ok = false;
};

// One redis-benchmark run; `what` is "-t zadd" or a command line of its own.
RedisResult RunRedis(Env& env, int conns, int n, const std::string& what) {
  std::string cmd = fmt::format(
      "redis-benchmark --tls --insecure -h 127.0.0.1 -p {} -c {} -n {} --csv -r 1000000 {} 2>/dev/null", env.redis_port,
      conns, n, what);
  double before = CPUSeconds(env.redis->Pid());
  RedisResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[1024];
  std::string last;
  while (fgets(buf, sizeof buf, p) != nullptr) last = buf;
  pclose(p);
  r.cpu_s = CPUSeconds(env.redis->Pid()) - before;
  // "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms","p95_latency_ms","p99_latency_ms","max_latency_ms"
  std::vector<std::string> fields;
  std::string f;
  for (char c : last) {
    if (c == ',') {
      fields.push_back(f);
      f.clear();
    } else if (c != '"' && c != '\n') {
      f += c;
    }
  }
  fields.push_back(f);
  if (fields.size() < 7) return r;
  r.rps = std::stod(fields[1]);
  r.p99_ms = std::stod(fields[6]);
  r.ok = true;
  return r;
}

struct Clients {
  std::vector<std::unique_ptr<workqclient::Client>> conns;
  bool Dial(Env& env, int n) {
    for (int i = 0; i < n; ++i) {
      auto c = workqclient::Client::Dial(context::Background(), env.addr, env.client);
      if (!c) return false;
      conns.push_back(std::move(*c));
    }
    return true;
  }
  ~Clients() {
    for (auto& c : conns) (void)c->Close();
  }
};

struct Run {
  double seconds = 0, cpu_s = 0, p99_us = 0;
  int64_t calls = 0;
};

// `calls` calls spread over the connections, one thread per connection.
template <class Call>
Run Drive(Env& env, Clients& cl, int64_t calls, Call&& call) {
  int n = static_cast<int>(cl.conns.size());
  std::vector<std::vector<double>> lat(n);
  double cpu0 = CPUSeconds(env.workq->Pid());
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      int64_t mine = calls / n;
      lat[i].reserve(static_cast<size_t>(mine));
      for (int64_t k = 0; k < mine; ++k) {
        auto s = Clock::now();
        if (!call(*cl.conns[i])) std::abort();
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu_s = CPUSeconds(env.workq->Pid()) - cpu0;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  r.calls = static_cast<int64_t>(all.size());
  std::sort(all.begin(), all.end());
  if (!all.empty()) r.p99_us = all[all.size() * 99 / 100];
  return r;
}

void Report(benchmark::State& state, const Run& ours, const RedisResult& redis, int redis_n) {
  double ours_cpu = ours.cpu_s / static_cast<double>(ours.calls) * 1e6;
  double redis_cpu = redis.cpu_s / redis_n * 1e6;
  double ours_rps = static_cast<double>(ours.calls) / ours.seconds;
  state.counters["server_cpu_us_per_call"] = ours_cpu;
  state.counters["redis_cpu_us_per_call"] = redis_cpu;
  state.counters["cpu_ratio"] = redis_cpu > 0 ? ours_cpu / redis_cpu : 0;
  state.counters["calls_per_s"] = ours_rps;
  state.counters["redis_rps"] = redis.rps;
  state.counters["rps_ratio"] = redis.rps > 0 ? ours_rps / redis.rps : 0;
  state.counters["p99_us"] = ours.p99_us;
  state.counters["redis_p99_us"] = redis.p99_ms * 1000;
}

void BM_PushVsZADD(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.Ready()) return state.SkipWithError("servers not listening");
  int conns = static_cast<int>(state.range(0));
  constexpr int64_t kCalls = 100000;
  Clients cl;
  if (!cl.Dial(env, conns)) return state.SkipWithError("dial failed");
  Run ours;
  RedisResult redis;
  for (auto _ : state) {
    ours = Drive(env, cl, kCalls, [](workqclient::Client& c) {
      return c.Push(context::Background(), workqclient::NewJob(1, 0.5)).has_value();
    });
    redis = RunRedis(env, conns, static_cast<int>(kCalls), "-t zadd");
  }
  if (!redis.ok) return state.SkipWithError("redis-benchmark failed");
  Report(state, ours, redis, static_cast<int>(kCalls));
}
BENCHMARK(BM_PushVsZADD)->Arg(1)->Arg(16)->Arg(50)->Iterations(1)->UseRealTime();

void BM_PopVsZPOPMIN(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.Ready()) return state.SkipWithError("servers not listening");
  int conns = static_cast<int>(state.range(0));
  constexpr int64_t kCalls = 50000;
  Clients cl;
  if (!cl.Dial(env, conns)) return state.SkipWithError("dial failed");
  Run ours;
  RedisResult redis;
  for (auto _ : state) {
    // Fill both first: our queue with jobs, redis' sorted set with members.
    Drive(env, cl, kCalls, [](workqclient::Client& c) {
      return c.Push(context::Background(), workqclient::NewJob(2, 0.5)).has_value();
    });
    RunRedis(env, conns, static_cast<int>(kCalls), "zadd popset __rand_int__ m:__rand_int__");
    ours = Drive(env, cl, kCalls, [](workqclient::Client& c) { return c.Pop(context::Background(), 1).has_value(); });
    redis = RunRedis(env, conns, static_cast<int>(kCalls), "zpopmin popset");
  }
  if (!redis.ok) return state.SkipWithError("redis-benchmark failed");
  Report(state, ours, redis, static_cast<int>(kCalls));
}
BENCHMARK(BM_PopVsZPOPMIN)->Arg(16)->Iterations(1)->UseRealTime();

// Connect, handshake and one call, as a client that just arrived.
double ConnectAndCallMs(Env& env) {
  auto s = Clock::now();
  auto c = workqclient::Client::Dial(context::Background(), env.addr, env.client);
  if (!c || !(*c)->Len(context::Background(), 0).has_value()) return -1;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
  (void)(*c)->Close();
  return ms;
}

void BM_HeaderOnlyBurst(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.Ready()) return state.SkipWithError("servers not listening");
  int peers = static_cast<int>(state.range(0));
  double baseline = 0, during = 0, cpu = 0;
  for (auto _ : state) {
    baseline = ConnectAndCallMs(env);
    double cpu0 = CPUSeconds(env.workq->Pid());
    std::vector<std::unique_ptr<net::FdConn>> held;
    std::string_view h = vrelmigrate::VRELHeader;
    for (int i = 0; i < peers; ++i) {
      auto c = net::Dial(context::Background(), "tcp", env.addr);
      if (!c) break;
      (void)(*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
      held.push_back(std::move(*c));
    }
    during = ConnectAndCallMs(env);
    std::this_thread::sleep_for(1s);  // let the server settle what the burst set off
    cpu = CPUSeconds(env.workq->Pid()) - cpu0;
    state.counters["peers_held"] = static_cast<double>(held.size());
    state.counters["server_threads_with_peers"] = Threads(env.workq->Pid());
  }
  state.counters["server_cpu_s"] = cpu;
  state.counters["connect_call_ms_alone"] = baseline;
  state.counters["connect_call_ms_during_burst"] = during;
  state.counters["delay_ms"] = during - baseline;
}
BENCHMARK(BM_HeaderOnlyBurst)->Arg(2000)->Iterations(1)->UseRealTime();

void BM_IdleAuthenticatedConnections(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.Ready()) return state.SkipWithError("servers not listening");
  int n = static_cast<int>(state.range(0));
  auto opts = workqclient::ClientOptions(env.client);
  if (!opts) return state.SkipWithError("client options");
  auto cfg = (*opts)->ClientTLSConfig(env.server_id);
  if (!cfg) return state.SkipWithError("client TLS config");
  std::this_thread::sleep_for(300ms);
  int threads0 = Threads(env.workq->Pid());
  double rss0 = static_cast<double>(env.workq->ResidentBytes());
  std::vector<std::unique_ptr<tls::Conn>> held;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      auto tcp = net::Dial(context::Background(), "tcp", env.addr);
      if (!tcp) break;
      auto tc = tls::Conn::Client(vrelmigrate::NewHeaderConn(std::move(*tcp), std::string(vrelmigrate::VRELHeader)), *cfg);
      if (tc->Handshake(context::Background())) break;
      held.push_back(std::move(tc));
    }
    std::this_thread::sleep_for(500ms);
  }
  int threads = Threads(env.workq->Pid());
  double rss = static_cast<double>(env.workq->ResidentBytes());
  state.counters["connections"] = static_cast<double>(held.size());
  state.counters["server_threads"] = threads;
  state.counters["server_threads_idle"] = threads0;
  state.counters["resident_KB_per_conn"] = held.empty() ? 0 : (rss - rss0) / 1024 / static_cast<double>(held.size());
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  for (auto& c : held) (void)c->Close();
}
BENCHMARK(BM_IdleAuthenticatedConnections)->Arg(10000)->Iterations(1)->UseRealTime();

}  // namespace
