// A child process of a built program (workq) for end-to-end tests and benchmarks, with its
// standard error in a file; killed and reaped when dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace workqclient {

class Process {
 public:
  // Runs `binary` with `args`; standard output goes to /dev/null, standard error to the file.
  // A non-zero `address_space_limit` is set as the child's RLIMIT_AS, in bytes.
  Process(const std::string& binary, const std::vector<std::string>& args, const std::string& stderr_path,
          uint64_t address_space_limit = 0);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status, or -1 when it did not end in time or died of a signal.
  int Wait(std::chrono::milliseconds limit);
  std::string Stderr() const;
  // Resident memory in bytes, from /proc; 0 when unknown.
  int64_t ResidentBytes() const;

 private:
  std::string stderr_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The directories a workq child runs from: dir/identity with identity.cert and identity.key from
// the PEM texts, and an empty dir/config.
void WriteServerDirs(const std::string& dir, const std::string& chain_pem, const std::string& key_pem);
// A loopback address whose port was free a moment ago.
std::string FreeAddr();
// Waits until a TCP connection to addr succeeds.
bool WaitListening(const std::string& addr, std::chrono::milliseconds limit);
// One HTTP/1.1 GET; the whole answer, status line first.
std::string HTTPGet(const std::string& addr, const std::string& path);

}  // namespace workqclient
