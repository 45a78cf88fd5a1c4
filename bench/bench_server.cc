// Unary calls through the listening server on loopback, over mutual TLS and over QUIC from the
// same server: 1 and 16 client connections, each call a ZADD-sized request answered by a tiny
// echo method; and handshakes per second on each transport.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "common/identity/identity.h"
#include "common/rpc/quic/quic.h"
#include "private/revocation/revocation.h"
#include "private/server/server.h"
#include "testutil/certs.h"
#include "testutil/vreltest/vreltest.h"
#include "vrel/vrelconn/conn.h"
#include "vrel/vrelmigrate/vrelmigrate.h"

namespace {

// Connections opened per transport. Benchmark threads index conns and quic_conns by thread number,
// so this must be at least the largest Threads() value registered below.
constexpr int kMaxConns = 16;

struct Echo {};

// Describes a service with a single method. Index 0 yields the echo entry, with ok set; another
// index yields an empty entry. The handler ignores the receiver object and answers with a copy of
// the request's text. Its static_cast holds because new_request creates that same message type.
class Desc : public vrel::Description {
 public:
  int NumMethods() const override { return 1; }
  vrel::MethodEntry Method(int i) const override {
    if (i != 0) return {};
    return {.rpc = "/bench.Svc/Echo",
            .encoding = &vreltest::Bytes(),
            .receiver = [](const std::any&, const context::Context&, vrel::Message* in, vrel::Stream*)
                -> errs::Result<std::unique_ptr<vrel::Message>> {
              return std::make_unique<vreltest::BytesMessage>(static_cast<vreltest::BytesMessage*>(in)->Text());
            },
            .method = {.num_params = 3, .num_results = 2, .new_request = [] { return std::make_unique<vreltest::BytesMessage>(); },
                       .type_name = "func(*Echo, context.Context, *Bytes) (*Bytes, error)"},
            .ok = true};
  }
};

identity::FullIdentity Ident(const testutil::Chain& c) { return *identity::FullIdentityFromPEM(c.ChainPEM(), c.KeyPEM()); }

// Starts one server in this process and opens the client connections to it over both transports.
// Server and clients therefore share the process, which is why the CPU figures cover both sides.
struct Env {
  Env() {
    char tmpl[] = "/tmp/benchserver-XXXXXX";
    // mkdtemp fills in the X characters in place and returns a pointer to this local array; dir
    // keeps its own copy of the text.
    dir = ::mkdtemp(tmpl);
    db = *revocation::OpenDB(context::Background(), "bolt://" + dir + "/rev.db");
    auto server_chain = testutil::NewChain();
    auto client_chain = testutil::NewChain();
    tlsopts::Config tc;
    tc.UsePeerCAWhitelist = false;
    auto sopts = *tlsopts::NewOptions(Ident(server_chain), tc, db);
    auto copts = *tlsopts::NewOptions(Ident(client_chain), tc, db);
    server::Config cfg;
    // Port 0 lets the kernel pick a free port. The dial functions ask srv->Addr() for the real
    // one.
    cfg.Address = "127.0.0.1:0";
    cfg.PrivateAddress = "";
    cfg.DisableQUIC = false;
    cfg.TCPFastOpen = false;
    cfg.DebouncingEnabled = false;
    cfg.NoiseCipher = "";
    srv = std::move(*server::New(logger::Nop(), sopts, cfg));
    // Registered before the server thread starts, so no call can arrive ahead of the method. The
    // address of echo is handed over, so the member must live as long as the server.
    if (srv->VREL().Register(&echo, Desc())) std::abort();
    runner = std::thread([this] { (void)srv->Run(context::Background()); });
    ccfg = *copts->ClientTLSConfig(Ident(server_chain).ID);
    vrelconn::Options o;
    o.Manager.WriterBufferSize = 64000;
    o.Manager.Stream.SplitSize = 7936;
    o.Manager.SoftCancel = true;
    // All connections are opened up front, so a single-threaded run also has the other 31 open and
    // idle on the server.
    for (int i = 0; i < kMaxConns; ++i) {
      conns.push_back(std::make_unique<vrelconn::Conn>(DialTLS(), o));
      quic_conns.push_back(std::make_unique<vrelconn::Conn>(DialQUIC(), o));
    }
  }
  ~Env() {
    // Tearing down after the runs: how the hang-ups went does not matter.
    for (auto& c : conns) (void)c->Close();
    for (auto& c : quic_conns) (void)c->Close();
    // The clients go first, then the server is closed, which lets Run return, and only then is the
    // thread joined. Joining before Close would wait for a Run that nothing had ended. The
    // directory goes last because the revocation database lives in it.
    conns.clear();
    quic_conns.clear();
    (void)srv->Close();
    runner.join();
    std::filesystem::remove_all(dir);
  }
  // The header wrapper sits below TLS, so the header travels ahead of the handshake and outside
  // the encryption. A failed dial aborts the program, as no figure would mean anything after it.
  std::shared_ptr<vrel::Transport> DialTLS() {
    auto tcp = net::Dial(context::Background(), "tcp", srv->Addr());
    if (!tcp) std::abort();
    auto tc2 = tls::Conn::Client(vrelmigrate::NewHeaderConn(std::move(*tcp), std::string(vrelmigrate::VRELHeader)), ccfg);
    if (tc2->Handshake(context::Background())) std::abort();
    return std::shared_ptr<vrel::Transport>(std::move(tc2));
  }
  // Uses the same client configuration and server address as DialTLS, but no header: QUIC brings
  // its own handshake.
  std::shared_ptr<vrel::Transport> DialQUIC() {
    auto qc = quic_connector->DialContext(context::Background(), ccfg, srv->Addr());
    if (!qc) std::abort();
    return std::shared_ptr<vrel::Transport>(std::move(*qc));
  }
  Echo echo;
  std::string dir;
  std::shared_ptr<revocation::DB> db;
  std::unique_ptr<server::Server> srv;
  std::thread runner;
  std::shared_ptr<const tls::Config> ccfg;
  // Initialised with the member, before the constructor's body runs, because that body already
  // dials over QUIC.
  std::shared_ptr<quic::Connector> quic_connector = quic::NewDefaultConnector();
  std::vector<std::unique_ptr<vrelconn::Conn>> conns;
  std::vector<std::unique_ptr<vrelconn::Conn>> quic_conns;
};

// Initialisation of a local static runs once even when 16 benchmark threads arrive together; the
// others wait until the connections are open.
Env& GetEnv() {
  static Env env;  // for the whole run; its connections, server and client loops end at exit
  return env;
}

// CPU time of the whole process (client and server sides, every thread), in microseconds.
double ProcessCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// Runs on each benchmark thread with a connection of its own. A failed call marks the run as
// failed and leaves the loop.
void Calls(benchmark::State& state, vrelconn::Conn& conn) {
  vreltest::BytesMessage in(std::string(60, 'x')), out;
  // The clock is process-wide, so each thread sees the CPU time of all of them. With 16 threads
  // making 1000 calls each in 1.6 s of CPU, a thread computes 1,600,000 / 1000 / 16 = 100 us, and
  // averaging over the threads keeps it at 100.
  double cpu0 = ProcessCPU();
  for (auto _ : state) {
    if (auto err = conn.Invoke(context::Background(), "/bench.Svc/Echo", vreltest::Bytes(), in, out)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // What a call costs in all, which a loaded machine does not hide as it hides rates: every
  // thread's share of the process time (each thread's counter is averaged over the threads).
  state.counters["cpu_us/call"] = benchmark::Counter((ProcessCPU() - cpu0) / static_cast<double>(state.iterations()) /
                                                     static_cast<double>(state.threads()), benchmark::Counter::kAvgThreads);
}

// The thread index picks the connection, so no two threads share one.
void BM_ServerTLSCall(benchmark::State& state) { Calls(state, *GetEnv().conns[state.thread_index()]); }
BENCHMARK(BM_ServerTLSCall)->Threads(1)->Threads(16)->UseRealTime();

void BM_ServerQUICCall(benchmark::State& state) { Calls(state, *GetEnv().quic_conns[state.thread_index()]); }
BENCHMARK(BM_ServerQUICCall)->Threads(1)->Threads(16)->UseRealTime();

// An iteration is a full connect, handshake and close. GetEnv comes before the first CPU reading,
// so starting the server is not charged to the handshakes. The benchmark is single-threaded, so
// the CPU time is divided by iterations only.
void BM_ServerTLSHandshake(benchmark::State& state) {
  Env& env = GetEnv();
  double cpu0 = ProcessCPU();
  for (auto _ : state) (void)env.DialTLS()->Close();
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_us/handshake"] = (ProcessCPU() - cpu0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServerTLSHandshake)->UseRealTime();

void BM_ServerQUICHandshake(benchmark::State& state) {
  Env& env = GetEnv();
  double cpu0 = ProcessCPU();
  for (auto _ : state) (void)env.DialQUIC()->Close();
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_us/handshake"] = (ProcessCPU() - cpu0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServerQUICHandshake)->UseRealTime();

}  // namespace
