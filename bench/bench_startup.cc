// Start-up cost of the programs' package start-ups: exec of "workq version", which runs the whole
// start-up list and prints without parsing configuration, beside exec of a trivial program.
// QUARN_BENCH_WORKQ names another workq binary (an older build) to compare against. The list's own
// cost, run once in this process, is measured apart from exec and dynamic loading.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/startup/startup.h"

extern char** environ;

namespace {

int SpawnAndWait(const std::string& path, std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Workq() {
  const char* other = std::getenv("QUARN_BENCH_WORKQ");
  return other && *other ? other : WORKQ_BINARY;
}

// Anchor: the cost of exec and exit alone.
void BM_ExecTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (SpawnAndWait("/bin/true", {}) != 0) {
      state.SkipWithError("/bin/true failed");
      break;
    }
  }
}
BENCHMARK(BM_ExecTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_WorkqVersion(benchmark::State& state) {
  const std::string path = Workq();
  for (auto _ : state) {
    if (SpawnAndWait(path, {"version"}) != 0) {
      state.SkipWithError(("workq version failed: " + path).c_str());
      break;
    }
  }
}
BENCHMARK(BM_WorkqVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// The start-up list run in this process: only the first run does any work, so one iteration.
void BM_WorkqStartupListOnce(benchmark::State& state) {
  for (auto _ : state) {
    if (errs::Error err = startup::Run(startup::Workq())) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_WorkqStartupListOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
