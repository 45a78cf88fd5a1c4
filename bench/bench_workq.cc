// The workq program: time from exec to the first answered call, and resident memory of an idle
// server (no queue yet, and with one placement queue holding one job).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "testutil/certs.h"
#include "testutil/workqclient/process.h"
#include "testutil/workqclient/workqclient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Env {
  std::string dir;
  testutil::Chain server = testutil::NewChain();
  identity::FullIdentity client;
  Env() {
    char tmpl[] = "/tmp/bench-workq-XXXXXX";
    dir = mkdtemp(tmpl);
    workqclient::WriteServerDirs(dir, server.ChainPEM(), server.KeyPEM());
    auto c = testutil::NewChain();
    client = identity::FullIdentityFromPEM(c.ChainPEM(), c.KeyPEM()).value();
  }
  ~Env() { fs::remove_all(dir); }
  // The release defaults (2 GiB initial allocation per placement) on loopback ports.
  std::vector<std::string> Args(const std::string& addr) const {
    return {"--config-dir=" + dir + "/config", "--identity-dir=" + dir + "/identity", "--listen-address=" + addr,
            "--debug.addr=127.0.0.1:0", "--tls.revocation-dburl=bolt://" + dir + "/revocations.db",
            "--tls.use-peer-ca-whitelist=false"};
  }
};

// Dials and calls Len until one call is answered.
bool FirstCall(const std::string& addr, const identity::FullIdentity& client, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  auto ctx = context::Background();
  while (std::chrono::steady_clock::now() < end) {
    auto c = workqclient::Client::Dial(ctx, addr, client);
    if (c && (*c)->Len(ctx, 0).has_value()) return true;
    usleep(200);
  }
  return false;
}

void BM_StartupToFirstCall(benchmark::State& state) {
  Env env;
  for (auto _ : state) {
    std::string addr = workqclient::FreeAddr();
    workqclient::Process p(WORKQ_BINARY, env.Args(addr), env.dir + "/stderr");
    if (!FirstCall(addr, env.client, 10s)) {
      state.SkipWithError(("no answer: " + p.Stderr()).c_str());
      break;
    }
    state.PauseTiming();
    p.Signal(SIGINT);
    int status = p.Wait(10s);
    state.ResumeTiming();
    if (status != 0) {
      state.SkipWithError("did not stop cleanly");
      break;
    }
  }
}
BENCHMARK(BM_StartupToFirstCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_IdleResidentMemory(benchmark::State& state) {
  Env env;
  std::string addr = workqclient::FreeAddr();
  workqclient::Process p(WORKQ_BINARY, env.Args(addr), env.dir + "/stderr");
  if (!workqclient::WaitListening(addr, 10s)) {
    state.SkipWithError("not listening");
    return;
  }
  usleep(200000);
  double idle = static_cast<double>(p.ResidentBytes());
  auto ctx = context::Background();
  auto c = workqclient::Client::Dial(ctx, addr, env.client);
  if (!c || !(*c)->Push(ctx, workqclient::NewJob(0, 0.5)).has_value()) {
    state.SkipWithError("push failed");
    return;
  }
  usleep(100000);
  double one_queue = static_cast<double>(p.ResidentBytes());
  for (auto _ : state) benchmark::DoNotOptimize(p.ResidentBytes());
  state.counters["idle_MiB"] = idle / (1 << 20);
  state.counters["one_queue_MiB"] = one_queue / (1 << 20);
  (void)(*c)->Close();  // the server is stopped next; how the hang-up went does not matter
  p.Signal(SIGINT);
  p.Wait(10s);
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1);

}  // namespace
