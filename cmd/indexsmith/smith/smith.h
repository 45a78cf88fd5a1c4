// indexsmith: rebuilds a storage node's piece index from its log files.
//
// A log file is a sequence of pieces, each followed by its 64-byte record. The command walks a
// directory of log files, reads every record from the end of each file towards its start,
// checks it (and, unless fast, the piece it describes) and writes a new table file "hashtbl"
// in the current directory. It never changes the log files and runs on one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/indexsmith/smith/digest.h"
#include "hashstore/file.h"
#include "hashstore/record.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace smith {

// The table settings the command reads: the mapping settings of each kind.
struct StoreCfg {
  hashstore::MmapCfg Hashtbl;
  hashstore::MmapCfg Memtbl;
};

// Kind 0 builds a HashTbl, kind 1 a MemTbl; any other kind fails and touches no file.
errs::Result<std::unique_ptr<hashstore::TblConstructor>> CreateTable(const context::Context& ctx,
                                                                     std::shared_ptr<hashstore::File> fh,
                                                                     uint64_t logSlots, uint32_t created,
                                                                     hashstore::TableKind kind, const StoreCfg& cfg);

// The log number of a log file name ("log-" and 16 hex digits, optionally followed by 9 more
// characters), or nothing.
std::optional<uint64_t> isLogFile(std::string_view path);

// An open log file with a read window, so that the backward scan does not make one system call
// per record (or per byte while it slides over damage).
class file {
 public:
  static errs::Result<file> openFile(const std::string& path);
  int64_t size() const { return size_; }
  // Reads and decodes the 64 bytes at off; true when they are a valid record.
  errs::Result<bool> Record(int64_t off, hashstore::Record& r);
  // Fills buf with the bytes at off.
  errs::Error ReadAt(std::span<std::byte> buf, int64_t off) { return fh_->ReadAt(buf, off); }
  // Maps the file for reading, so that pieces are hashed (and records decoded) where they lie
  // in the page cache instead of being copied out first. Every touch of the mapping is guarded:
  // if the log shrank meanwhile or the disk fails, the fault drops the mapping and the bytes are
  // read instead, which reports the failure as any read does.
  void Map();
  // The n bytes at off, read into buf (never from the mapping).
  errs::Result<std::span<const std::byte>> Bytes(int64_t off, size_t n, std::vector<std::byte>& buf);
  // Whether the n bytes at off can be taken from the mapping.
  bool Mapped(int64_t off, size_t n) const {
    return map_ && off >= 0 && static_cast<uint64_t>(off) + n <= static_cast<uint64_t>(size_);
  }
  // From the mapping (Mapped(off, n) must hold): copies the bytes at off into out, touches
  // every page of them, or feeds them to a digest. False when the mapping faulted; it is gone
  // then, and the caller reads the bytes instead.
  bool CopyMapped(std::span<std::byte> out, int64_t off);
  bool TouchMapped(int64_t off, size_t n);
  bool HashMapped(int64_t off, size_t n, Digest& d);
  // A file that shrank into its last page reads as zeros there instead of faulting: fails as a
  // short read does when the file no longer holds every byte taken from the mapping since the
  // last call.
  errs::Error CheckMappedSize();
  void Close() {
    map_.reset();
    (void)fh_->Close();
  }

 private:
  struct Unmap {
    size_t size;
    void operator()(std::byte* p) const;
  };
  // The mapped bytes [off, off+n), with pages already handed out released now and then.
  const std::byte* Use(int64_t off, size_t n);
  bool Fault();

  std::unique_ptr<std::byte, Unmap> map_{nullptr, Unmap{0}};
  int64_t used_end_ = -1;  // the end of the mapped bytes handed out since the last release
  int64_t touched_end_ = 0;  // the end of the mapped bytes handed out since CheckMappedSize
  std::shared_ptr<hashstore::File> fh_;
  int64_t size_ = 0;
  std::vector<std::byte> window_;
  int64_t window_start_ = 0;  // file offset of window_[0]
  int64_t last_off_ = -1;
  int64_t last_jump_ = 0;
};

// The output table's file. It is written under a temporary name beside the final one ("hashtbl"
// and ".tmp") and renamed into place only once the table is complete and synced, so that no run
// that fails or dies leaves a partial table under the final name. The temporary file is locked
// while its run lives; the next run removes one whose run died and reports one still in use.
// The object owns the temporary file: unless committed, destroying it removes the file.
class tableFile {
 public:
  // Fails with "open <path>: file exists" when the final name is taken. Notes a removed
  // leftover on warn.
  static errs::Result<std::unique_ptr<tableFile>> Create(const std::string& path, std::FILE* warn);
  tableFile(const tableFile&) = delete;
  tableFile& operator=(const tableFile&) = delete;
  ~tableFile();

  // The handle to build the table in; the table syncs and closes it.
  const std::shared_ptr<hashstore::File>& fh() const { return fh_; }
  // Renames the synced and closed table to its final name, which must still be free, and
  // syncs the directory.
  [[nodiscard]] errs::Error Commit();

 private:
  tableFile() = default;

  std::string path_, tmp_;
  std::shared_ptr<hashstore::File> fh_;
  int lock_fd_ = -1;
  bool created_ = false;  // the temporary file is there and ours to remove
  uint64_t dev_ = 0, ino_ = 0;  // which file that is
};

// The command's state.
struct cmdRoot {
  bool fast = false;
  std::optional<uint64_t> slots;
  hashstore::TableKindCfg kind;
  std::string dir;

  // Where the output goes; the table path is relative to the working directory, and the
  // table is written beside it under the name with ".tmp" added until it is complete.
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::string table_path = "hashtbl";
  // Tests: runs before each piece is checked, to change the log under the scan.
  std::function<void(const std::string& path, const hashstore::Record&)> before_check;

  errs::Error Execute(const context::Context& ctx);

  errs::Result<std::vector<std::string>> allFiles(const std::string& dir);
  errs::Result<uint64_t> countRecords(const context::Context& ctx, const std::string& path);
  using Consumer = std::function<errs::Error(const hashstore::Record&)>;
  errs::Error iterateRecords(const context::Context& ctx, const std::string& path, bool fast, const Consumer& fn);

 private:
  // True when the piece behind the record at p passes its checks; warns otherwise.
  errs::Result<bool> checkPiece(file& f, const std::string& path, int64_t p, const hashstore::Record& rec);
  // The checks on a piece given its last 512 bytes (unread when it is shorter); hash feeds the
  // piece's data to a digest and is false when it could not. Nothing when hash failed, and then
  // nothing has been printed.
  std::optional<bool> verifyPiece(const std::string& path, int64_t p, const hashstore::Record& rec,
                                  const std::byte* footer, const std::function<bool(Digest&)>& hash);

  std::vector<std::byte> buf_;  // the piece buffer, grown to the largest piece, never shrunk
};

// The program: parses argv, runs, and returns the exit status.
int Main(int argc, char** argv, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace smith
