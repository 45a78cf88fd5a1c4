/*
 * Cleans and joins paths as text, derives the per-user data directory from the environment, and
 * probes directories for write access. ApplicationDir relies on Join, which hands its result to
 * Clean, and none of these three touches the file system. IsWritable stands apart: it inspects the
 * directory and then tries to create a file in it.
 */
#include "common/fpath/fpath.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fpath {

// Splits at slashes and keeps a stack of names: "/a/./b/../c" pushes a, skips ".", pushes b, pops
// it at "..", and pushes c, giving "/a/c".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view name = path.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // A ".." removes a real name but never another "..": "a/../.." pops a, then keeps the second
      // "..". At the root there is nothing above, so it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(name);
      }
      continue;
    }
    parts.push_back(name);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::span<const std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // Clean would turn an empty path into "."; joining nothing must stay empty.
  return joined.empty() ? "" : Clean(joined);
}

std::string ApplicationDir(std::span<const std::string_view> names) {
  std::vector<std::string> lowered;
  lowered.reserve(names.size());
  for (std::string_view n : names) {
    std::string s(n);
    for (char& c : s) {
      // Only ASCII letters change, so the result does not depend on the locale.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    lowered.push_back(std::move(s));
  }
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // A variable set to the empty string counts as unset.
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else if (home != nullptr && *home != '\0') {
    base = Join(std::vector<std::string_view>{home, ".local", "share"});
  }
  // An empty base is dropped by Join, which leaves a relative path. The views point into base and
  // lowered, so neither may change from here on.
  std::vector<std::string_view> parts{base};
  for (const std::string& s : lowered) parts.push_back(s);
  return Join(parts);
}

errs::Result<bool> IsWritable(std::string_view path) {
  const std::string dir(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return errs::Unexpected(errs::Newf("stat {}: {}", dir, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return errs::Unexpected(errs::Newf("path {} is not a directory", dir));
  const errs::Error not_writable = errs::New("write permission bit is not set on this file for user");
  // This tests the owner's bit, whoever the caller is; the probe below tests actual access.
  if ((st.st_mode & S_IWUSR) == 0) return errs::Unexpected(not_writable);

  // A fresh name each time: a probe never reuses, truncates or follows an existing entry.
  for (int attempt = 0; attempt < 8; attempt++) {
    uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
      nonce = static_cast<uint64_t>(::getpid()) << 32 ^ static_cast<uint64_t>(attempt) ^
              reinterpret_cast<uintptr_t>(&nonce);
    }
    const std::string probe = fmt::format("{}/.perm-{:016x}", dir, nonce);
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());  // a failure to remove our own probe does not change the answer
      return true;
    }
    // Only a name collision is worth another attempt with a new nonce; other errors end the probe.
    if (errno != EEXIST) break;
  }
  return errs::Unexpected(not_writable);
}

}  // namespace fpath
