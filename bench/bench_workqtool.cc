// workqtool import end to end: the workqtool binary reads a CSV file of 1,000,000 jobs and pushes
// them in batches to a running workq binary over TLS on loopback. Counter: jobs per second.
// Between iterations the queues are truncated, so every iteration inserts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/identity/identity.h"
#include "testutil/certs.h"

// Builds certificates, a generated CSV and a running server once, then times child processes that
// import that CSV. TheEnv creates this setup on first use; the server and each tool run start
// through Spawn, and Wait turns a child's end into a number that BM_Import can check. The tool
// reaches the server by node ID and port, so both must be known before Tool is called. The
// benchmark is compiled only when both binary paths are defined as macros.
extern char** environ;

namespace {

namespace fs = std::filesystem;

#if defined(WORKQ_BINARY) && defined(WORKQTOOL_BINARY)

constexpr int kJobs = 1000000;
// Rows are dealt out as i % 10, so placements 0 to 9 get 100,000 jobs each; the truncate loop in
// BM_Import walks the same range.
constexpr int kPlacements = 10;

pid_t Spawn(const std::string& bin, const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers refer into the strings of argv, so argv must not change from here until the
  // spawn. The list has to end with a null pointer.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both streams open the log separately; O_APPEND keeps them from overwriting each other and lets
  // repeated tool runs add to one log.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  posix_spawn(&pid, bin.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, so a nonzero check catches both a failing exit and a
  // crash.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Env {
  std::string dir, server_id, csv;
  int port = 0;
  pid_t server = -1;

  Env() {
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "bench-workqtool-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    for (const char* who : {"server", "client"}) {
      testutil::Chain c = testutil::NewChain();
      fs::create_directories(dir + "/" + who);
      std::ofstream(dir + "/" + who + "/identity.cert") << c.ChainPEM();
      std::ofstream(dir + "/" + who + "/identity.key") << c.KeyPEM();
      if (std::string(who) == "server") server_id = identity::NodeIDFromPEM(c.ChainPEM()).value().String();
    }
    fs::create_directories(dir + "/scfg");
    fs::create_directories(dir + "/ccfg");
    csv = dir + "/jobs.csv";
    {
      std::FILE* f = std::fopen(csv.c_str(), "w");
      std::mt19937_64 rng(1);
      std::fprintf(f, "placement,stream_id,position,health\n");
      for (int i = 0; i < kJobs; i++) {
        uint64_t a = rng(), b = rng();
        // The 128 bits of a and b are cut into the 8-4-4-4-12 digit groups of a UUID. The position
        // is i, so no two rows share a key even if the IDs did.
        std::fprintf(f, "%d,%08x-%04x-%04x-%04x-%012llx,%d,%.6f\n", i % kPlacements, uint32_t(a >> 32),
                     uint32_t((a >> 16) & 0xffff), uint32_t(a & 0xffff), uint32_t(b >> 48),
                     static_cast<unsigned long long>(b & 0xffffffffffffULL), i, double(rng() % 1000000) / 1e6);
      }
      std::fclose(f);
    }
    // The port stays 0 in the bind, so the kernel picks a free one, which getsockname reads back.
    // The socket is closed so that the server can bind that port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    port = ntohs(a.sin_port);
    server = Spawn(WORKQ_BINARY,
                   {"--defaults=dev", "--config-dir=" + dir + "/scfg", "--identity-dir=" + dir + "/server",
                    "--listen-address=127.0.0.1:" + std::to_string(port), "--debug.addr=",
                    "--tls.revocation-dburl=bolt://" + dir + "/srev.db"},
                   dir + "/server.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~Env() {
    ::kill(server, SIGTERM);
    // The server must be gone before its directory is removed.
    Wait(server);
    fs::remove_all(dir);
  }

  int Tool(std::vector<std::string> args) {
    args.insert(args.end(), {"--defaults=dev", "--identity-dir=" + dir + "/client", "--config-dir=" + dir + "/ccfg",
                             "--server=" + server_id + "@127.0.0.1:" + std::to_string(port)});
    return Wait(Spawn(WORKQTOOL_BINARY, args, dir + "/tool.log"));
  }
};

Env& TheEnv() {
  static Env* env = new Env();
  return *env;
}

void BM_Import(benchmark::State& state) {
  Env& env = TheEnv();
  for (auto _ : state) {
    int rc = env.Tool({"import", env.csv, "--max-import=" + std::to_string(state.range(0))});
    if (rc != 0) {
      state.SkipWithError("import failed; see the tool log");
      break;
    }
    state.PauseTiming();
    for (int p = 0; p < kPlacements; p++) env.Tool({"truncate", std::to_string(p)});
    state.ResumeTiming();
  }
  // Three iterations count as 3,000,000 jobs over the timed part.
  state.SetItemsProcessed(state.iterations() * kJobs);
}
// Real time is used because the work happens in child processes, whose CPU time is not charged to
// this thread.
BENCHMARK(BM_Import)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

}  // namespace
