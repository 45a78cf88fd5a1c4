/*
 * Runs a program as a child process and offers the helpers an end-to-end test needs around it. The
 * constructor forks and execs, Wait polls until the child is reaped and sets exited_, and Signal
 * and the destructor check that flag before they touch the pid. The free functions prepare the
 * child's directories, pick a port, wait for the server to accept and fetch a page over plain
 * HTTP.
 */
#include "testutil/workqclient/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/net/listen.h"

namespace workqclient {

using namespace std::chrono_literals;

Process::Process(const std::string& binary, const std::vector<std::string>& args, const std::string& stderr_path,
                 uint64_t address_space_limit)
    : stderr_path_(stderr_path) {
  std::vector<std::string> all = {binary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, so `all` must stay unchanged and alive until execv; the
  // null entry ends the list.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) ::dup2(fd, 2);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    // Set between fork and exec: the limit then binds the child only and survives execv. Status
    // 126 means the limit could not be set, 127 that the program could not be run.
    if (address_space_limit != 0) {
      rlimit rl{address_space_limit, address_space_limit};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) _exit(126);
    }
    ::execv(argv[0], argv.data());
    _exit(127);
  }
}

Process::~Process() {
  // A reaped pid may already belong to another process, so a child that Wait has collected is not
  // signalled.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

// Gives the exit status only to the call that reaps the child; later calls return -1 at once, as
// they do when fork failed. A limit of zero returns -1 without looking.
int Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && !exited_ && std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(2ms);
  }
  return -1;
}

std::string Process::Stderr() const {
  std::ifstream in(stderr_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The second field of statm is the resident size in pages: 1000 pages of 4096 bytes give 4096000.
int64_t Process::ResidentBytes() const {
  std::FILE* fp = std::fopen(("/proc/" + std::to_string(pid_) + "/statm").c_str(), "r");
  if (!fp) return 0;
  long pages = 0, resident = 0;
  if (std::fscanf(fp, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(fp);
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

void WriteServerDirs(const std::string& dir, const std::string& chain_pem, const std::string& key_pem) {
  std::filesystem::create_directories(dir + "/identity");
  std::filesystem::create_directories(dir + "/config");
  std::ofstream(dir + "/identity/identity.cert") << chain_pem;
  std::ofstream(dir + "/identity/identity.key") << key_pem;
}

std::string FreeAddr() {
  auto l = net::ListenTCP("127.0.0.1:0");
  if (!l) return "";
  return (*l)->Addr();  // closed (and the port released) when l goes
}

bool WaitListening(const std::string& addr, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The probe connection is dropped at once, so the server sees a client that sends nothing.
    if (net::DialTCP(addr).has_value()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::string HTTPGet(const std::string& addr, const std::string& path) {
  auto conn = net::DialTCP(addr);
  if (!conn) return "dial: " + conn.error().Text();
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (!(*conn)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})) return "write failed";
  std::string out;
  uint8_t buf[4096];
  // The request asks for "Connection: close", so the end of the answer is the end of the
  // connection, and no Content-Length is parsed.
  while (true) {
    auto n = (*conn)->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

}  // namespace workqclient
