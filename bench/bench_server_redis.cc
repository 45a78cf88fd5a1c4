// The workq program's server beside a TLS redis-server measured in the same run: server CPU per
// unary Push and Pop against redis-server's per ZADD and ZPOPMIN (redis-benchmark --tls), calls
// per second and p99 latency at 1, 16 and 50 connections; the cost of a burst of header-only
// peers and its delay to an authenticated connect-and-call; threads and resident memory of idle
// authenticated connections. CPU is read from /proc for the server process alone.
//
// Calls are driven two ways. "Threads": one thread per connection through the real client
// (vrelconn), each sleeping in its read until the answer comes, so every answer wakes a sleeping
// thread, and the server pays that wake-up in its send. "Loop": the way redis-benchmark drives
// redis, one thread with every connection non-blocking in one epoll set, one call in flight per
// connection, the client's protocol machine and TLS engine driven from that thread; a server
// whose peers are busy sees that cost only. Redis is always measured with redis-benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include "satellite/internalpb/workqueue_vrel.h"
#include "vrel/vrelenc/enc.h"
#include "vrel/vrelmanager/machine.h"
#include "vrel/vrelmigrate/vrelmigrate.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// User plus system time of a process, from fields 14 and 15 of its stat line. These count clock
// ticks: 250 and 50 ticks at 100 per second give 3 s. A process that cannot be read gives 0.
// Differences between two calls are no finer than a tick, which is why the callers make tens of
// thousands of calls per reading.
double CPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The second field is the command name in parentheses, which may itself hold spaces or
  // parentheses. Splitting therefore starts after the last one.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // close + 2 skipped the parenthesis and a space, so the first word read here is field 3.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The kernel keeps one entry per thread in the task directory. If the process is gone, the error
// code is set, the loop has nothing to visit and the result is 0.
int Threads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) ++n;
  return n;
}

// Lifts the soft limit on open files to the hard limit. The burst and idle benchmarks hold
// thousands of sockets, on this side and in the server.
void RaiseLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Owns the two server processes and their directory for the whole run. Both servers use the same
// certificate chain and key, so the TLS work on each side starts from the same kind of key.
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
    // Must come before the servers are started, because child processes inherit the limit.
    RaiseLimit();
    char tmpl[] = "/tmp/bench-server-redis-XXXXXX";
    dir = mkdtemp(tmpl);
    workqclient::WriteServerDirs(dir, server.ChainPEM(), server.KeyPEM());
    auto c = testutil::NewChain();
    client = identity::FullIdentityFromPEM(c.ChainPEM(), c.KeyPEM()).value();
    // The ID the clients expect of the server, derived from the very chain written into its
    // identity directory. The loop and idle benchmarks build their TLS configuration from it.
    server_id = identity::FullIdentityFromPEM(server.ChainPEM(), server.KeyPEM()).value().ID;
    workq = std::make_unique<workqclient::Process>(
        WORKQ_BINARY,
        std::vector<std::string>{"--config-dir=" + dir + "/config", "--identity-dir=" + dir + "/identity",
                                 "--listen-address=" + addr, "--debug.addr=127.0.0.1:0",
                                 "--tls.revocation-dburl=bolt://" + dir + "/revocations.db",
                                 "--tls.use-peer-ca-whitelist=false", "--log.level=error"},
        dir + "/workq.stderr");
    // FreeAddr gives host and port in one string; redis wants the port alone, which follows the
    // last colon.
    std::string raddr = workqclient::FreeAddr();
    redis_port = std::stoi(raddr.substr(raddr.rfind(':') + 1));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before redis-server opens it.
    std::ofstream(dir + "/redis.crt") << server.ChainPEM();
    std::ofstream(dir + "/redis.key") << server.KeyPEM();
    // Port 0 turns the plaintext listener off, so redis pays for TLS as well. Client certificates
    // are not asked for, since redis-benchmark is given none.
    redis = std::make_unique<workqclient::Process>(
        "/usr/bin/redis-server",
        std::vector<std::string>{"--port", "0", "--tls-port", std::to_string(redis_port), "--tls-cert-file",
                                 dir + "/redis.crt", "--tls-key-file", dir + "/redis.key", "--tls-ca-cert-file",
                                 dir + "/redis.crt", "--tls-auth-clients", "no", "--save", "", "--appendonly", "no",
                                 "--bind", "127.0.0.1"},
        dir + "/redis.stderr");
  }
  // Each server is told to stop and waited for before the directory is removed, as their files and
  // logs are in it.
  ~Env() {
    workq->Signal(SIGINT);
    workq->Wait(10s);
    redis->Signal(SIGTERM);
    redis->Wait(10s);
    fs::remove_all(dir);
  }
  // The constructor only starts the processes, so each benchmark calls this before its first
  // connection. It waits up to 10 s for each server; once both listen, later calls find them up.
  bool Ready() {
    return workqclient::WaitListening(addr, 10s) &&
           workqclient::WaitListening("127.0.0.1:" + std::to_string(redis_port), 10s);
  }
};

// Destroyed at exit, so the workq and redis-server children end with the benchmark.
Env& GetEnv() {
  static Env env;
  return env;
}

// ok stays false until a result line has been parsed, so callers test it before using the numbers.
struct RedisResult {
  double rps = 0, p99_ms = 0, cpu_s = 0;
  bool ok = false;
};

// One redis-benchmark run; `what` is "-t zadd" or a command line of its own.
RedisResult RunRedis(Env& env, int conns, int n, const std::string& what) {
  std::string cmd = fmt::format(
      "redis-benchmark --tls --insecure -h 127.0.0.1 -p {} -c {} -n {} --csv -r 1000000 {} 2>/dev/null", env.redis_port,
      conns, n, what);
  // Read for the redis-server process, not for redis-benchmark, so the load generator's own CPU
  // time stays out of the comparison.
  double before = CPUSeconds(env.redis->Pid());
  RedisResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[1024];
  // Only the last line is kept. A run performs one test, so its result follows the heading and
  // whatever else was printed.
  std::string last;
  while (fgets(buf, sizeof buf, p) != nullptr) last = buf;
  pclose(p);
  r.cpu_s = CPUSeconds(env.redis->Pid()) - before;
  // "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms","p95_latency_ms","p99_latency_ms","max_latency_ms"
  std::vector<std::string> fields;
  std::string f;
  // Splits at commas and drops the quotes without treating quoted commas specially. The first
  // field repeats the command, so a command passed in `what` must contain no comma or the later
  // fields would shift.
  for (char c : last) {
    if (c == ',') {
      fields.push_back(f);
      f.clear();
    } else if (c != '"' && c != '\n') {
      f += c;
    }
  }
  // No comma follows the last field, so it is added here.
  fields.push_back(f);
  // The p99 is field 6, so seven fields are needed. Empty output yields one empty field and ends
  // here with ok still false.
  if (fields.size() < 7) return r;
  r.rps = std::stod(fields[1]);
  r.p99_ms = std::stod(fields[6]);
  r.ok = true;
  return r;
}

// One client per connection. When a dial fails, the ones already made stay in conns and are closed
// by the destructor.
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

// Totals of one measured run against the workq server. calls counts completed calls; zero is how
// DriveLoop reports that it could not start.
struct Run {
  double seconds = 0, cpu_s = 0, p99_us = 0;
  int64_t calls = 0;
};

// `calls` calls spread over the connections, one thread per connection.
template <class Call>
Run Drive(Env& env, Clients& cl, int64_t calls, Call&& call) {
  int n = static_cast<int>(cl.conns.size());
  // One vector per thread, created before the threads start and not resized afterwards, so each
  // thread appends to its own without a lock.
  std::vector<std::vector<double>> lat(n);
  double cpu0 = CPUSeconds(env.workq->Pid());
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      // Integer division drops a remainder: 100000 calls over 16 connections are 6250 each, while
      // 100001 would still run 100000. r.calls is counted from the samples for that reason.
      int64_t mine = calls / n;
      lat[i].reserve(static_cast<size_t>(mine));
      for (int64_t k = 0; k < mine; ++k) {
        auto s = Clock::now();
        // A failed call ends the program, since averages over a partly failed run would mislead.
        if (!call(*cl.conns[i])) std::abort();
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  // The samples, the elapsed time and the CPU time are read only after all threads have finished.
  for (auto& t : ts) t.join();
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu_s = CPUSeconds(env.workq->Pid()) - cpu0;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  r.calls = static_cast<int64_t>(all.size());
  std::sort(all.begin(), all.end());
  // With 100000 sorted samples this is index 99000, leaving 999 slower ones above it. The index
  // stays below the size, and a single sample gives index 0.
  if (!all.empty()) r.p99_us = all[all.size() * 99 / 100];
  return r;
}

// Turns both results into per-call figures. 2.5 s of CPU over 100000 calls is 25 us per call. In
// cpu_ratio a value below 1 means workq used less CPU than redis; in rps_ratio a value above 1
// means it answered more calls per second. A zero on the redis side gives a ratio of 0 instead of
// a division by zero. ours.calls must not be zero.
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
  // redis-benchmark reports milliseconds; the workq figure is in microseconds.
  state.counters["redis_p99_us"] = redis.p99_ms * 1000;
}

// The two servers are loaded one after the other, so neither competes with the other's load. The
// workq clients stay connected but silent while redis is measured.
void BM_PushVsZADD(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.Ready()) return state.SkipWithError("servers not listening");
  int conns = static_cast<int>(state.range(0));
  constexpr int64_t kCalls = 100000;
  Clients cl;
  // Dialled ahead of the loop, so the handshakes are not part of the CPU time that Drive measures.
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
// One iteration is enough because it already makes 100000 calls per server. The figures are those
// of the last iteration, so more would not be averaged.
BENCHMARK(BM_PushVsZADD)->Arg(1)->Arg(16)->Arg(50)->Iterations(1)->UseRealTime();

// Both sides are filled and then emptied by the same number of calls. Only the results of the
// emptying are kept; those of the filling runs are dropped.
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
    // One job is asked for per call, to match ZPOPMIN, which without a count removes one member.
    ours = Drive(env, cl, kCalls, [](workqclient::Client& c) { return c.Pop(context::Background(), 1).has_value(); });
    redis = RunRedis(env, conns, static_cast<int>(kCalls), "zpopmin popset");
  }
  if (!redis.ok) return state.SkipWithError("redis-benchmark failed");
  Report(state, ours, redis, static_cast<int>(kCalls));
}
BENCHMARK(BM_PopVsZPOPMIN)->Arg(16)->Iterations(1)->UseRealTime();

// ---- the loop-driven client ----------------------------------------------------------------

// One connection of the loop client: a non-blocking socket, its TLS engine and the client's
// protocol machine, one call in flight.
struct LoopConnClient {
  // -1 means no socket yet, so the destructor closes only what was opened.
  int fd = -1;
  // The engine does no socket work: received bytes are fed in, and the bytes to send are taken
  // out.
  std::unique_ptr<tls::Engine> tls;
  vrelmanager::Machine m{vrelmanager::Role::kClient, vrelmanager::Options{}};
  // The stream of the call in flight, replaced by StartCall for each new call.
  vrelmanager::StreamRef st;
  // wire holds encrypted bytes about to be sent, plain holds decrypted bytes for the machine, and
  // scratch is the target of one TLS read, as large as the plaintext of a full TLS record.
  std::vector<uint8_t> wire, plain, scratch = std::vector<uint8_t>(16 * 1024);
  Clock::time_point started;
  // Calls this connection has still to finish, including the one in flight.
  int64_t left = 0;
  ~LoopConnClient() {
    if (fd >= 0) ::close(fd);
  }
};

// Sends the whole buffer and clears it, or returns false with the buffer uncleared. MSG_NOSIGNAL
// turns a closed peer into an error return; otherwise SIGPIPE would end the benchmark. A full
// socket buffer is retried at once, without going back to epoll.
bool SendAll(int fd, std::vector<uint8_t>& buf) {
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;  // small writes: never for long
    return false;
  }
  buf.clear();
  return true;
}

// TCP, the connection header and a blocking TLS handshake; the socket is then non-blocking.
bool DialLoopConn(Env& env, const std::shared_ptr<const tls::Config>& cfg, LoopConnClient& c) {
  std::string host = env.addr.substr(0, env.addr.rfind(':'));
  int port = std::stoi(env.addr.substr(env.addr.rfind(':') + 1));
  // Left blocking for now, as connect and the handshake loop below wait in place.
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  int one = 1;
  // Without this, a small request could be held back until earlier data is acknowledged, and that
  // wait would show up as latency.
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string_view h = vrelmigrate::VRELHeader;
  // Put into wire ahead of any TLS output, so the first send starts with the header.
  c.wire.assign(h.begin(), h.end());
  c.tls = std::make_unique<tls::Engine>(cfg);
  for (;;) {
    // Yields an error, false while it needs more from the peer, or true when finished. The output
    // is sent before the result is looked at, so the last handshake bytes leave even when the
    // engine is already done.
    auto done = c.tls->Handshake();
    c.tls->TakeOutput(c.wire);
    if (!SendAll(c.fd, c.wire) || !done) return false;
    if (*done) break;
    uint8_t buf[16384];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    c.tls->Feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  }
  // Switched only now: the recv above would fail with EAGAIN on a non-blocking socket instead of
  // waiting for the server.
  return ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK) == 0;
}

// Writes what the machine has for the wire.
bool FlushMachine(LoopConnClient& c) {
  // The machine's bytes are encrypted first and only then reported as written, so a TLS failure
  // does not mark them as gone. With nothing pending, no record is produced and nothing is sent.
  auto out = c.m.Output();
  if (out.empty()) return true;
  size_t n = out.size();
  if (c.tls->Write(out)) return false;
  c.m.Written(n);
  c.tls->TakeOutput(c.wire);
  return SendAll(c.fd, c.wire);
}

// Opens a stream and queues the whole request on it: the method name, the message and the end of
// the client's side. The single flush at the end sends the three together. The connection's
// previous call must be finished, because c.st is overwritten.
template <class MakeRequest>
bool StartCall(LoopConnClient& c, std::string_view rpc, MakeRequest& make, std::vector<uint8_t>& req) {
  auto st = c.m.NewClientStream(rpc);
  if (!st || !*st) return false;
  c.st = *st;
  // The buffer is shared by all connections and MarshalAppend adds to it, so the previous request
  // must go first.
  req.clear();
  if (vrelenc::MarshalAppend(make(), internalpb::vrelEncoding_File_workqueue_proto::Get(), req)) return false;
  std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(rpc.data()), rpc.size());
  if (c.m.RawWrite(*c.st, vrelwire::Kind::Invoke, name) || c.m.RawWrite(*c.st, vrelwire::Kind::Message, req) ||
      c.m.CloseSend(*c.st)) {
    return false;
  }
  // The clock starts after the request is encoded, so latency covers encryption, sending, the
  // server and the answer, but not the marshalling.
  c.started = Clock::now();
  return FlushMachine(c);
}

// `calls` calls spread over `conns` connections, all driven from this thread.
template <class MakeRequest, class Response>
Run DriveLoop(Env& env, int conns, int64_t calls, std::string_view rpc, MakeRequest make, Response& resp) {
  // An early return hands back this empty result; the benchmarks recognise the failure by calls
  // being zero.
  Run r;
  auto opts = workqclient::ClientOptions(env.client);
  if (!opts) return r;
  auto cfg = (*opts)->ClientTLSConfig(env.server_id);
  if (!cfg) return r;
  std::vector<std::unique_ptr<LoopConnClient>> cs;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < conns; ++i) {
    auto c = std::make_unique<LoopConnClient>();
    if (!DialLoopConn(env, *cfg, *c)) {
      ::close(ep);
      return r;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the connection's index in cs, which matches because connections are
    // appended in this order and none is removed.
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    c->left = calls / conns;
    cs.push_back(std::move(c));
  }
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(calls));
  std::vector<uint8_t> req;
  const vrel::Encoding& enc = internalpb::vrelEncoding_File_workqueue_proto::Get();
  // Taken once all connections are up, so the handshakes are left out.
  double cpu0 = CPUSeconds(env.workq->Pid());
  auto t0 = Clock::now();
  // Number of connections with calls left; the loop ends when it reaches zero.
  int active = 0;
  for (auto& c : cs) {
    // Starts one call per connection. From here on each answer triggers the next call, which keeps
    // exactly one in flight. With fewer calls than connections, left is 0 throughout and nothing
    // is started.
    if (c->left > 0 && !StartCall(*c, rpc, make, req)) std::abort();
    if (c->left > 0) ++active;
  }
  // Room for 256 events per wait. The set is level-triggered, so ready connections beyond that,
  // and data beyond one recv, are reported again by the next wait.
  epoll_event evs[256];
  uint8_t buf[64 * 1024];
  while (active > 0) {
    int n = epoll_wait(ep, evs, 256, 10000);
    if (n <= 0) std::abort();  // the server went quiet: a broken run, not a slow one
    for (int i = 0; i < n; ++i) {
      LoopConnClient& c = *cs[evs[i].data.u32];
      ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) std::abort();
      c.tls->Feed(std::span<const uint8_t>(buf, static_cast<size_t>(got)));
      // One recv may complete no TLS record, or several, so reading goes on until the engine has
      // nothing more. Stopping early could strand an answer inside the engine, where epoll cannot
      // see it.
      for (;;) {
        auto k = c.tls->Read(c.scratch);
        if (!k) std::abort();
        if (*k == 0) break;
        c.plain.insert(c.plain.end(), c.scratch.begin(), c.scratch.begin() + static_cast<ptrdiff_t>(*k));
      }
      c.m.Received(c.plain);
      c.plain.clear();
      auto res = c.m.Receive(*c.st);
      // The message is not complete yet; the rest arrives with a later event.
      if (res.status == vrelmanager::RecvResult::Status::kWait) continue;
      if (res.status != vrelmanager::RecvResult::Status::kMessage || enc.Unmarshal(res.data, resp)) std::abort();
      c.m.ReceiveDone(*c.st);
      // The finished stream is closed and its bytes are sent before the same connection opens the
      // next one.
      if (c.m.Close(*c.st) || !FlushMachine(c)) std::abort();
      // Includes decoding the answer and closing the stream, as both happen before this line.
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.started).count());
      if (--c.left == 0) {
        --active;
        continue;
      }
      if (!StartCall(c, rpc, make, req)) std::abort();
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu_s = CPUSeconds(env.workq->Pid()) - cpu0;
  ::close(ep);
  r.calls = static_cast<int64_t>(lat.size());
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) r.p99_us = lat[lat.size() * 99 / 100];
  return r;
}

// Same load as BM_PushVsZADD, but DriveLoop dials its own connections and drives them from this
// thread.
void BM_PushVsZADD_Loop(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.Ready()) return state.SkipWithError("servers not listening");
  int conns = static_cast<int>(state.range(0));
  constexpr int64_t kCalls = 100000;
  Run ours;
  RedisResult redis;
  internalpb::WorkQueuePushResponse resp;
  for (auto _ : state) {
    internalpb::WorkQueuePushRequest req;
    ours = DriveLoop(env, conns, kCalls, "/workqueue.WorkQueue/Push", [&]() -> const vrel::Message& {
      // StartCall asks for the message once per call, so each push carries a new job. req lives
      // outside the lambda because a reference to it is returned.
      req.Job = std::make_unique<internalpb::RepairJob>(workqclient::NewJob(1, 0.5));
      return req;
    }, resp);
    redis = RunRedis(env, conns, static_cast<int>(kCalls), "-t zadd");
  }
  if (ours.calls == 0) return state.SkipWithError("loop client failed");
  if (!redis.ok) return state.SkipWithError("redis-benchmark failed");
  Report(state, ours, redis, static_cast<int>(kCalls));
}
BENCHMARK(BM_PushVsZADD_Loop)->Arg(1)->Arg(16)->Arg(50)->Iterations(1)->UseRealTime();

// Fills first and measures the emptying, as in the threaded version, but with popset2, so members
// left in popset do not add to the work.
void BM_PopVsZPOPMIN_Loop(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.Ready()) return state.SkipWithError("servers not listening");
  int conns = static_cast<int>(state.range(0));
  constexpr int64_t kCalls = 50000;
  Run ours;
  RedisResult redis;
  for (auto _ : state) {
    internalpb::WorkQueuePushRequest push;
    internalpb::WorkQueuePushResponse pushed;
    DriveLoop(env, conns, kCalls, "/workqueue.WorkQueue/Push", [&]() -> const vrel::Message& {
      push.Job = std::make_unique<internalpb::RepairJob>(workqclient::NewJob(3, 0.5));
      return push;
    }, pushed);
    RunRedis(env, conns, static_cast<int>(kCalls), "zadd popset2 __rand_int__ m:__rand_int__");
    internalpb::WorkQueuePopRequest pop;
    pop.Limit = 1;
    internalpb::WorkQueuePopResponse popped;
    // Each pop is the same request, so one object serves all calls.
    ours = DriveLoop(env, conns, kCalls, "/workqueue.WorkQueue/Pop", [&]() -> const vrel::Message& { return pop; },
                     popped);
    redis = RunRedis(env, conns, static_cast<int>(kCalls), "zpopmin popset2");
  }
  if (ours.calls == 0) return state.SkipWithError("loop client failed");
  if (!redis.ok) return state.SkipWithError("redis-benchmark failed");
  Report(state, ours, redis, static_cast<int>(kCalls));
}
BENCHMARK(BM_PopVsZPOPMIN_Loop)->Arg(16)->Iterations(1)->UseRealTime();

// Connect, handshake and one call, as a client that just arrived.
double ConnectAndCallMs(Env& env) {
  // Returns -1 if the dial or the call fails. The clock stops before Close, so hanging up is not
  // part of the delay.
  auto s = Clock::now();
  auto c = workqclient::Client::Dial(context::Background(), env.addr, env.client);
  if (!c || !(*c)->Len(context::Background(), 0).has_value()) return -1;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
  (void)(*c)->Close();
  return ms;
}

// Measures a newcomer's connect-and-call alone, then again while many peers sit connected having
// sent only the header and no TLS handshake. The server's CPU time covers accepting the peers, the
// one real client and the second of settling.
void BM_HeaderOnlyBurst(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.Ready()) return state.SkipWithError("servers not listening");
  int peers = static_cast<int>(state.range(0));
  double baseline = 0, during = 0, cpu = 0;
  for (auto _ : state) {
    baseline = ConnectAndCallMs(env);
    double cpu0 = CPUSeconds(env.workq->Pid());
    // Keeps the peers connected until the end of the iteration, past the second measurement and
    // the thread count.
    std::vector<std::unique_ptr<net::FdConn>> held;
    std::string_view h = vrelmigrate::VRELHeader;
    for (int i = 0; i < peers; ++i) {
      auto c = net::Dial(context::Background(), "tcp", env.addr);
      // Fewer peers than asked for is not an error; peers_held shows how many there were.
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
  // With 4 ms alone and 6.5 ms during the burst this is 2.5 ms.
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
  // Gives the server time to finish with connections of an earlier benchmark, which would
  // otherwise inflate the starting thread count and memory.
  std::this_thread::sleep_for(300ms);
  int threads0 = Threads(env.workq->Pid());
  double rss0 = static_cast<double>(env.workq->ResidentBytes());
  // Declared outside the loop so that the connections are still open when threads and memory are
  // read after it.
  std::vector<std::unique_ptr<tls::Conn>> held;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      auto tcp = net::Dial(context::Background(), "tcp", env.addr);
      if (!tcp) break;
      auto tc = tls::Conn::Client(vrelmigrate::NewHeaderConn(std::move(*tcp), std::string(vrelmigrate::VRELHeader)), *cfg);
      // Completing the handshake is what authenticates the connection. No call follows, so the
      // server holds it idle.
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
  // Divides by the connections really held, not by the number asked for. A growth of 200 MiB over
  // 10000 connections is 204800 / 10000 = 20.48 KB each.
  state.counters["resident_KB_per_conn"] = held.empty() ? 0 : (rss - rss0) / 1024 / static_cast<double>(held.size());
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  for (auto& c : held) (void)c->Close();
}
BENCHMARK(BM_IdleAuthenticatedConnections)->Arg(10000)->Iterations(1)->UseRealTime();

}  // namespace
