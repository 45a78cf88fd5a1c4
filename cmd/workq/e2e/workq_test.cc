// Runs the workq program: start-up with a test identity, calls over mutual TLS, the debug
// endpoint, shutdown on SIGINT, and start-up failures.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/identity/identity.h"
#include "platform/net/listen.h"
#include "testutil/certs.h"
#include "testutil/workqclient/process.h"
#include "testutil/workqclient/workqclient.h"
#include "testutil/tempdir.h"
#include "vrel/vrelwire/wire.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::TempDir;

// Entries of a /proc directory of the process (its open descriptors, its threads).
int CountEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) n++;
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using workqclient::FreeAddr;
using workqclient::HTTPGet;
using workqclient::WaitListening;

// workq with its standard error in a file.
class Process : public workqclient::Process {
 public:
  Process(const std::vector<std::string>& args, const std::string& stderr_path)
      : workqclient::Process(WORKQ_BINARY, args, stderr_path) {}
};

identity::FullIdentity IdentityOf(const testutil::Chain& chain) {
  return identity::FullIdentityFromPEM(chain.ChainPEM(), chain.KeyPEM()).value();
}

struct Instance {
  TempDir dir;
  testutil::Chain server_chain = testutil::NewChain();
  std::string addr = FreeAddr();
  std::string debug_addr = FreeAddr();

  Instance() {
    dir.Write("identity/identity.cert", server_chain.ChainPEM());
    dir.Write("identity/identity.key", server_chain.KeyPEM());
    fs::create_directories(fs::path(dir.path()) / "config");
  }
  std::vector<std::string> Args() const {
    return {"--defaults=test",
            "--config-dir=" + dir.path() + "/config",
            "--identity-dir=" + dir.path() + "/identity",
            "--listen-address=" + addr,
            "--debug.addr=" + debug_addr,
            "--tls.revocation-dburl=bolt://" + dir.path() + "/revocations.db",
            "--init-alloc=1MiB",
            "--max-mem-per-placement=16MiB",
            "--mem-release-threshold=1MiB",
            "--tls.extensions.revocation=true"};
  }
  std::string Stderr() const { return dir.path() + "/stderr"; }
};

TEST(Workq, ServesStopsOnSigint) {
  Instance s;
  Process p(s.Args(), s.Stderr());
  ASSERT_TRUE(WaitListening(s.addr, 10s)) << p.Stderr();

  auto ctx = context::Background();
  auto server_id = IdentityOf(s.server_chain).ID;
  auto client = workqclient::Client::Dial(ctx, s.addr, IdentityOf(testutil::NewChain()), server_id);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  for (double health : {0.7, 0.2, 0.4}) {
    auto pushed = (*client)->Push(ctx, workqclient::NewJob(3, health));
    ASSERT_TRUE(pushed.has_value()) << pushed.error().Text();
    EXPECT_TRUE(*pushed);
  }
  auto len = (*client)->Len(ctx, 3);
  ASSERT_TRUE(len.has_value()) << len.error().Text();
  EXPECT_EQ(len->RepairLength, 3);
  EXPECT_EQ(len->RetryLength, 0);
  auto stat = (*client)->Stat(ctx, 3);
  ASSERT_TRUE(stat.has_value()) << stat.error().Text();
  ASSERT_FALSE(stat->Stats.empty());
  EXPECT_EQ(stat->Stats[0].Placement, 3);
  auto popped = (*client)->Pop(ctx, 1);
  ASSERT_TRUE(popped.has_value()) << popped.error().Text();
  ASSERT_EQ(popped->Jobs.size(), 1u);
  EXPECT_EQ(popped->Jobs[0].Health, 0.2);
  len = (*client)->Len(ctx, 3);
  ASSERT_TRUE(len.has_value());
  EXPECT_EQ(len->RepairLength, 2);

  // A client that expects another node is refused by its own check.
  auto wrong = workqclient::Client::Dial(ctx, s.addr, IdentityOf(testutil::NewChain()),
                                         IdentityOf(testutil::NewChain()).ID);
  EXPECT_FALSE(wrong.has_value());

  std::string health = HTTPGet(s.debug_addr, "/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  std::string metrics = HTTPGet(s.debug_addr, "/metrics");
  EXPECT_TRUE(metrics.starts_with("HTTP/1.1 200")) << metrics.substr(0, 200);
  EXPECT_NE(metrics.find("workq_push"), std::string::npos) << "the queue meters are exported";
  EXPECT_NE(metrics.find("choiceofn_stream_node_selected{scope=\"satellite_nodeselection\",field=\"total\"} 0"),
            std::string::npos)
      << "the node selection meters are registered at start";
  std::string cmdline = HTTPGet(s.debug_addr, "/debug/pprof/cmdline");
  EXPECT_NE(cmdline.find("--listen-address=" + s.addr), std::string::npos) << cmdline;

  EXPECT_FALSE((*client)->Close());
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Got a signal from the OS: \"interrupt\""), std::string::npos) << p.Stderr();
  EXPECT_FALSE(net::DialTCP(s.addr).has_value());
}

// Secrets on the command line stay off the debug pages.
TEST(Workq, DebugCommandLineRedactsSecrets) {
  Instance s;
  auto args = s.Args();
  for (auto& a : args) {
    if (a.starts_with("--tls.revocation-dburl=")) a = "--tls.revocation-dburl=redis://127.0.0.1:1/?db=2&password=hunter2";
  }
  args.push_back("--tls.extensions.revocation=false");  // the Redis database is never reached
  Process p(args, s.Stderr());
  ASSERT_TRUE(WaitListening(s.debug_addr, 10s)) << p.Stderr();
  std::string cmdline = HTTPGet(s.debug_addr, "/debug/pprof/cmdline");
  EXPECT_TRUE(cmdline.starts_with("HTTP/1.1 200")) << cmdline;
  EXPECT_EQ(cmdline.find("hunter2"), std::string::npos) << cmdline;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
}

TEST(Workq, StartFailures) {
  struct Case {
    std::string name;
    std::function<void(Instance&, std::vector<std::string>&)> prepare;
    std::string error_prefix;
  } cases[] = {
      {"broken identity",
       [](Instance& s, std::vector<std::string>&) { s.dir.Write("identity/identity.cert", "not a certificate\n"); },
       "Error: failed to load identity: "},
      {"missing identity",
       [](Instance& s, std::vector<std::string>&) { fs::remove(fs::path(s.dir.path()) / "identity/identity.key"); },
       "Error: failed to load identity: file or directory not found: "},
      {"negative budget", [](Instance&, std::vector<std::string>& a) { a.push_back("--init-alloc=-1"); },
       "Error: invalid init-alloc: "},
      {"negative limit", [](Instance&, std::vector<std::string>& a) { a.push_back("--max-mem-per-placement=-1"); },
       "Error: invalid max-mem-per-placement: "},
      {"revocation database scheme",
       [](Instance&, std::vector<std::string>& a) { a.push_back("--tls.revocation-dburl=ftp://x"); },
       "Error: error creating revocation database: "},
      // A configuration file that cannot be checked is reported on a bare line.
      {"configuration file unchecked",
       [](Instance& s, std::vector<std::string>& a) {
         for (auto& arg : a) {
           if (arg.starts_with("--config-dir=")) arg = "--config-dir=" + s.dir.path() + "/" + std::string(300, 'c');
         }
       },
       "failed to check for file existence: stat "},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Instance s;
    auto args = s.Args();
    tc.prepare(s, args);
    Process p(args, s.Stderr());
    EXPECT_EQ(p.Wait(20s), 1);
    std::string err = "\n" + p.Stderr();
    EXPECT_NE(err.find("\n" + tc.error_prefix), std::string::npos) << err;
    if (!tc.error_prefix.starts_with("Error: ")) {
      EXPECT_EQ(err.find("Error: "), std::string::npos) << err;
    }
  }
}

// A limit of 0 is no limit, a release threshold of 0 releases at once, and room below one job
// is one job: the program starts with them and keeps every job pushed.
TEST(Workq, ZeroAndTinyBudgets) {
  Instance s;
  auto args = s.Args();
  for (auto& a : args) {
    if (a.starts_with("--init-alloc=")) a = "--init-alloc=10";
    if (a.starts_with("--max-mem-per-placement=")) a = "--max-mem-per-placement=0";
    if (a.starts_with("--mem-release-threshold=")) a = "--mem-release-threshold=0";
  }
  Process p(args, s.Stderr());
  ASSERT_TRUE(WaitListening(s.addr, 10s)) << p.Stderr();
  auto ctx = context::Background();
  auto client = workqclient::Client::Dial(ctx, s.addr, IdentityOf(testutil::NewChain()), IdentityOf(s.server_chain).ID);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  constexpr int kJobs = 200;
  for (int i = 0; i < kJobs; i++) {
    auto pushed = (*client)->Push(ctx, workqclient::NewJob(4, 0.5 + 0.001 * i));
    ASSERT_TRUE(pushed.has_value()) << pushed.error().Text();
  }
  auto popped = (*client)->Pop(ctx, kJobs / 2);
  ASSERT_TRUE(popped.has_value()) << popped.error().Text();
  EXPECT_EQ(popped->Jobs.size(), static_cast<size_t>(kJobs / 2));
  auto len = (*client)->Len(ctx, 4);
  ASSERT_TRUE(len.has_value()) << len.error().Text();
  EXPECT_EQ(len->RepairLength, kJobs / 2);
  EXPECT_FALSE((*client)->Close());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
}

// A client that sends a packet for a stream it never invoked and then goes away leaves nothing
// behind: the server keeps reading the connection, ends it, and gives back its descriptor and
// its threads.
TEST(Workq, PacketsForStreamsNeverInvokedLeaveNothingBehind) {
  Instance s;
  Process p(s.Args(), s.Stderr());
  ASSERT_TRUE(WaitListening(s.addr, 10s)) << p.Stderr();
  const std::string proc = "/proc/" + std::to_string(p.Pid());
  auto ctx = context::Background();
  auto ident = IdentityOf(testutil::NewChain());
  {  // One ordinary call first, so that whatever the server starts once is there.
    auto client = workqclient::Client::Dial(ctx, s.addr, ident);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    ASSERT_TRUE((*client)->Len(ctx, 1).has_value());
    EXPECT_FALSE((*client)->Close());
  }
  // Settled: the same counts twice in a row.
  int fds = -1, threads = -1;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    int f = CountEntries(proc + "/fd"), t = CountEntries(proc + "/task");
    if (f == fds && t == threads) break;
    fds = f;
    threads = t;
    std::this_thread::sleep_for(200ms);
  }

  const vrelwire::Kind kinds[] = {vrelwire::Kind::Message, vrelwire::Kind(0), vrelwire::Kind::CloseSend};
  constexpr int kPerKind = 10;
  std::vector<std::shared_ptr<tls::Conn>> conns;
  for (vrelwire::Kind kind : kinds) {
    for (int i = 0; i < kPerKind; i++) {
      auto conn = workqclient::DialTLS(ctx, s.addr, ident);
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      std::vector<uint8_t> frame;
      const uint8_t data[] = {0x08, 0x01};
      vrelwire::AppendFrame(frame, {.Data = data, .Id = {1, 1}, .kind = kind, .Done = true});
      ASSERT_TRUE((*conn)->Write(frame).has_value());
      conns.push_back(*conn);
    }
  }
  // Each is ended by the server, long before this deadline.
  auto [deadline, cancel] = context::WithTimeout(context::Background(), 20s);
  for (size_t i = 0; i < conns.size(); i++) {
    uint8_t buf[256];
    for (;;) {
      auto n = conns[i]->Read(deadline, buf);
      if (!n || *n == 0) break;
    }
    ASSERT_FALSE(deadline.Done()) << "connection " << i << " is still open";
    EXPECT_FALSE(conns[i]->Close());
  }
  int now_fds = 0, now_threads = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    now_fds = CountEntries(proc + "/fd");
    now_threads = CountEntries(proc + "/task");
    if (now_fds <= fds && now_threads <= threads) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(now_fds, fds);
  EXPECT_LE(now_threads, threads);

  // The server still serves.
  auto client = workqclient::Client::Dial(ctx, s.addr, ident);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_TRUE((*client)->Len(ctx, 1).has_value());
  EXPECT_FALSE((*client)->Close());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
}

// Standard output and exit status of a short command; `timeout` bounds it.
std::pair<int, std::string> Output(const std::string& binary, const std::string& args) {
  std::string cmd = "timeout 20 " + binary + " " + args + " 2>/dev/null";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Workq, VersionCommand) {
  auto [status, out] = Output(WORKQ_BINARY, "version");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(out.starts_with("Development build\n")) << out;
}

// The stamped variant is built with version 1.2.3-rc.1, commit 0123abcd, build time 1700000000
// and release "true": all four reach the program.
TEST(Workq, StampedBuildReportsItsStamps) {
  auto [status, out] = Output(WORKQ_STAMPED_BINARY, "version");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(out.starts_with("Release build\nVersion: v1.2.3-rc.1\nBuild timestamp: ")) << out;
  EXPECT_NE(out.find("\nGit commit: 0123abcd\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Modified"), std::string::npos) << out;

  // A release build binds release defaults.
  auto [help_status, help] = Output(WORKQ_STAMPED_BINARY, "--help");
  EXPECT_EQ(help_status, 0);
  EXPECT_NE(help.find("application suffix (default \"-release\")"), std::string::npos) << help;

  // The debug server serves the same information.
  Instance s;
  workqclient::Process p(WORKQ_STAMPED_BINARY, s.Args(), s.Stderr());
  ASSERT_TRUE(WaitListening(s.debug_addr, 10s)) << p.Stderr();
  std::string page = HTTPGet(s.debug_addr, "/version/");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_NE(page.find("\"version\":\"1.2.3-rc.1\""), std::string::npos) << page;
  EXPECT_NE(page.find("\"commitHash\":\"0123abcd\""), std::string::npos) << page;
  EXPECT_NE(page.find("\"release\":true"), std::string::npos) << page;
  EXPECT_NE(page.find("\"timestamp\":\"2023-11-14T"), std::string::npos) << page;
  // ... and its metrics carry the build's series and the process statistics.
  std::string metrics = HTTPGet(s.debug_addr, "/metrics");
  EXPECT_NE(metrics.find("\nversion_info{field=\"release\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nversion_info{field=\"timestamp\"} 1.7e+09\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nversion_info{field=\"minor\"} 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nprocess{field=\"threads\"} "), std::string::npos) << metrics;
  std::string mon = HTTPGet(s.debug_addr, "/mon/");
  EXPECT_NE(mon.find("\nversion_info release=1\n"), std::string::npos) << mon;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
}

// The program carries the message packages whose start-up registers their schemas: a package
// that no code of the program refers to is dropped by the linker, and its registration with it.
TEST(Workq, CarriesTheSchemaRegistrations) {
  auto [status, symbols] = Output("nm", std::string("-C ") + WORKQ_BINARY);
  ASSERT_EQ(status, 0);
  for (const char* reg : {"cursed::register_FileDescriptor_cursed_proto()",
                          "internalpb::register_FileDescriptor_metainfo_sat_proto()",
                          "internalpb::register_FileDescriptor_workqueue_proto()"}) {
    EXPECT_NE(symbols.find(reg), std::string::npos) << reg;
  }
}

// The development identity of `make run` is one the identity loader takes.
TEST(DevIdentity, LoadsWithTheIdentityLoader) {
  TempDir dir;
  std::string cmd = std::string(DEV_IDENTITY_SCRIPT) + " " + dir.path() + "/id 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  identity::Config cfg;
  cfg.CertPath = dir.path() + "/id/identity.cert";
  cfg.KeyPath = dir.path() + "/id/identity.key";
  auto ident = cfg.Load();
  ASSERT_TRUE(ident.has_value()) << ident.error().Text();
  auto ca = identity::NodeIDFromCertPath(cfg.CertPath);
  ASSERT_TRUE(ca.has_value());
  EXPECT_EQ(ident->ID, *ca);
  // A second run keeps the identity.
  std::string before = ReadAll(cfg.KeyPath);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadAll(cfg.KeyPath), before);
}

}  // namespace
