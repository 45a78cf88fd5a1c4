// Unary calls through the listening server over mutual TLS on loopback: 1 and 16 client
// connections, each call a ZADD-sized request answered by a tiny echo method.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "common/identity/identity.h"
#include "private/revocation/revocation.h"
#include "private/server/server.h"
#include "testutil/certs.h"
#include "testutil/vreltest/vreltest.h"
#include "vrel/vrelconn/conn.h"
#include "vrel/vrelmigrate/vrelmigrate.h"

namespace {

constexpr int kMaxConns = 16;

struct Echo {};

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

struct Env {
  Env() {
    char tmpl[] = "/tmp/benchserver-XXXXXX";
    dir = ::mkdtemp(tmpl);
    db = *revocation::OpenDB(context::Background(), "bolt://" + dir + "/rev.db");
    auto server_chain = testutil::NewChain();
    auto client_chain = testutil::NewChain();
    tlsopts::Config tc;
    tc.UsePeerCAWhitelist = false;
    auto sopts = *tlsopts::NewOptions(Ident(server_chain), tc, db);
    auto copts = *tlsopts::NewOptions(Ident(client_chain), tc, db);
    server::Config cfg;
    cfg.Address = "127.0.0.1:0";
    cfg.PrivateAddress = "";
    cfg.DisableQUIC = true;
    cfg.TCPFastOpen = false;
    cfg.DebouncingEnabled = false;
    cfg.NoiseCipher = "";
    srv = std::move(*server::New(logger::Nop(), sopts, cfg));
    if (srv->VREL().Register(&echo, Desc())) std::abort();
    runner = std::thread([this] { (void)srv->Run(context::Background()); });
    auto ccfg = *copts->ClientTLSConfig(Ident(server_chain).ID);
    for (int i = 0; i < kMaxConns; ++i) {
      auto tcp = net::Dial(context::Background(), "tcp", srv->Addr());
      if (!tcp) std::abort();
      auto tc2 = tls::Conn::Client(vrelmigrate::NewHeaderConn(std::move(*tcp), std::string(vrelmigrate::VRELHeader)), ccfg);
      if (tc2->Handshake(context::Background())) std::abort();
      vrelconn::Options o;
      o.Manager.WriterBufferSize = 64000;
      o.Manager.Stream.SplitSize = 7936;
      o.Manager.SoftCancel = true;
      conns.push_back(std::make_unique<vrelconn::Conn>(std::shared_ptr<vrel::Transport>(std::move(tc2)), o));
    }
  }
  Echo echo;
  std::string dir;
  std::shared_ptr<revocation::DB> db;
  std::unique_ptr<server::Server> srv;
  std::thread runner;
  std::vector<std::unique_ptr<vrelconn::Conn>> conns;
};

Env& GetEnv() {
  static Env* env = new Env();  // kept for the whole run
  return *env;
}

void BM_ServerTLSCall(benchmark::State& state) {
  auto& conn = *GetEnv().conns[state.thread_index()];
  vreltest::BytesMessage in(std::string(60, 'x')), out;
  for (auto _ : state) {
    if (auto err = conn.Invoke(context::Background(), "/bench.Svc/Echo", vreltest::Bytes(), in, out)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerTLSCall)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
