/*
 * Turns POSIX descriptor calls into operations whose errors name the file and the reason. A File
 * owns its descriptor until Close or the destructor gives it back; fd_ at -1 marks it closed, and
 * reads, writes, seeks and the like then fail with EBADF before any system call. Reads and writes
 * share two loops, ReadAtMost and WriteAll, which carry on after a signal or a short transfer.
 */
#include "hashstore/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hashstore {
namespace {

// The system's reason in the lower-case form of the rest of our messages.
std::string Reason(int err) {
  std::string s = std::strerror(err);
  // A second capital marks an abbreviation, which stays as it is; "No such file" becomes "no such
  // file".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

errs::Error PathErr(const char* op, const std::string& name, int err) {
  return errs::Newf("{} {}: {}", op, name, Reason(err));
}

}  // namespace

errs::Result<std::shared_ptr<File>> File::Open(const std::string& path, int flags, int mode,
                                               bool regular_only) {
  if (regular_only) flags |= O_NONBLOCK;  // a FIFO must not block the open
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errs::Unexpected(PathErr("open", path, errno));
  // From here the File owns the descriptor, so the error returns below close it.
  auto f = std::make_shared<File>(fd, path);
  if (regular_only) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errs::Unexpected(PathErr("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return errs::Unexpected(errs::Newf("open {}: not a regular file", path));
    // The flag was only for the open; it is taken off again so the caller gets the descriptor with
    // the flags it asked for.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      return errs::Unexpected(PathErr("fcntl", path, errno));
    }
  }
  return f;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

errs::Error File::SysErr(const char* op, int err) const { return PathErr(op, name_, err); }

errs::Result<size_t> File::ReadAtMost(std::span<std::byte> buf, int64_t off) const {
  if (fd_ < 0) return errs::Unexpected(SysErr("read", EBADF));
  if (off < 0) return errs::Unexpected(errs::Newf("readat {}: negative offset", name_));
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Unexpected(SysErr("read", errno));
    }
    // End of file: the count so far is a valid answer, not an error.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

errs::Error File::ReadAt(std::span<std::byte> buf, int64_t off) const {
  auto n = ReadAtMost(buf, off);
  if (!n) return n.error();
  // An empty buf succeeds at any valid offset, since nothing is missing from it.
  if (*n < buf.size()) return errs::Eof();
  return {};
}

errs::Error File::WriteAt(std::span<const std::byte> buf, int64_t off) {
  // A closed file skips this check so that WriteAll reports EBADF rather than the offset.
  if (fd_ >= 0 && off < 0) return errs::Newf("writeat {}: negative offset", name_);
  return WriteAll(buf, off);
}

errs::Error File::Write(std::span<const std::byte> buf) { return WriteAll(buf, std::nullopt); }

errs::Error File::WriteAll(std::span<const std::byte> buf, std::optional<int64_t> off) {
  if (fd_ < 0) return SysErr("write", EBADF);
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = off ? ::pwrite(fd_, buf.data() + done, buf.size() - done, *off + static_cast<int64_t>(done))
                    : ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", errno);
    }
    // No progress and no errno to report; going round again could loop forever, so it becomes an
    // I/O error.
    if (n == 0) return SysErr("write", EIO);
    done += static_cast<size_t>(n);
  }
  return {};
}

errs::Result<int64_t> File::Seek(int64_t off, int whence) {
  if (fd_ < 0) return errs::Unexpected(SysErr("seek", EBADF));
  off_t r = ::lseek(fd_, off, whence);
  if (r < 0) return errs::Unexpected(SysErr("seek", errno));
  return static_cast<int64_t>(r);
}

errs::Error File::Truncate(int64_t size) {
  if (fd_ < 0) return SysErr("truncate", EBADF);
  int r;
  do {
    // The file position is not moved by this, so a sequential write after shrinking may leave a
    // gap.
    r = ::ftruncate(fd_, size);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return SysErr("truncate", errno);
  return {};
}

errs::Error File::Sync() {
  if (fd_ < 0) return SysErr("sync", EBADF);
  if (::fsync(fd_) != 0) return SysErr("sync", errno);
  return {};
}

errs::Result<int64_t> File::Size() const {
  if (fd_ < 0) return errs::Unexpected(SysErr("stat", EBADF));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errs::Unexpected(SysErr("stat", errno));
  return static_cast<int64_t>(st.st_size);
}

errs::Error File::Close() {
  if (fd_ < 0) return errs::Newf("close {}: file already closed", name_);
  int fd = fd_;
  // Cleared before the close, so neither a second Close nor the destructor can close a number the
  // system has since given to another file.
  fd_ = -1;
  // The descriptor is gone after close(2) even when it reports an error.
  if (::close(fd) != 0 && errno != EINTR) return SysErr("close", errno);
  return {};
}

}  // namespace hashstore
