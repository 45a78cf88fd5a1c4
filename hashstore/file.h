// File handles for tables and log files.
//
// File wraps one POSIX descriptor with the operations the tables and the log scan need:
// positional reads and writes that complete short transfers, sequential writes at the file
// position, seek, truncate, sync, size and close. Errors read like the system's own, "<op>
// <name>: <reason>". Not thread-safe for sequential writes and seeks; positional reads may run
// from several threads. Closing twice fails with "file already closed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/errs/errs.h"

namespace hashstore {

class File {
 public:
  // open(2) with the given flags and mode. With regular_only, anything but a regular file
  // (a FIFO, a device) is refused without blocking on it.
  static errs::Result<std::shared_ptr<File>> Open(const std::string& path, int flags, int mode = 0,
                                                  bool regular_only = false);
  // Takes over an open descriptor.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_; }

  // Fills buf from off; fails with errs::Eof() when the file ends first (as a partial read too).
  errs::Error ReadAt(std::span<std::byte> buf, int64_t off) const;
  // Reads up to buf.size() bytes from off, short only at the end of the file.
  errs::Result<size_t> ReadAtMost(std::span<std::byte> buf, int64_t off) const;
  // Writes all of buf at off; the file position does not move.
  errs::Error WriteAt(std::span<const std::byte> buf, int64_t off);
  // Writes all of buf at the file position.
  errs::Error Write(std::span<const std::byte> buf);
  // lseek(2); returns the new position.
  errs::Result<int64_t> Seek(int64_t off, int whence);
  errs::Error Truncate(int64_t size);
  errs::Error Sync();
  errs::Result<int64_t> Size() const;
  errs::Error Close();

 private:
  errs::Error SysErr(const char* op, int err) const;
  // Writes all of buf at off, or at the file position when off is empty.
  errs::Error WriteAll(std::span<const std::byte> buf, std::optional<int64_t> off);

  int fd_;
  std::string name_;
};

}  // namespace hashstore
