#include "cmd/indexsmith/smith/smith.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cmd/indexsmith/smith/digest.h"
#include "cmd/indexsmith/smith/mapguard.h"
#include "common/pb/pb.pb.h"
#include "hashstore/hashtbl.h"
#include "hashstore/memtbl.h"

namespace smith {

using hashstore::kRecordSize;

namespace {

// Run-ending failures that are not table errors: the class adds no text but records the stack
// that the detailed form prints.
const errs::Class kRun("");

constexpr int64_t kFooterSize = 512;
constexpr size_t kSmallWindow = 4096;
constexpr size_t kLargeWindow = 256 * 1024;
constexpr int64_t kNearJump = 32 * 1024;
constexpr int64_t kMapRelease = 64 << 20;

std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// Lexical path cleaning: repeated and trailing slashes, "." and ".." elements.
std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(const std::string& dir, const std::string& name) { return Clean(dir + "/" + name); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

errs::Error PathErr(const char* op, const std::string& path, int err) {
  return errs::Newf("{} {}: {}", op, path, Reason(err));
}

// The directory whose entry for path a rename changes.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

errs::Result<std::unique_ptr<tableFile>> tableFile::Create(const std::string& path, std::FILE* warn) {
  // The final name is checked first, so that an existing table fails as before.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return errs::Unexpected(PathErr("open", path, EEXIST));
  if (errno != ENOENT) return errs::Unexpected(PathErr("open", path, errno));

  auto t = std::unique_ptr<tableFile>(new tableFile());
  t->path_ = path;
  t->tmp_ = path + ".tmp";
  int fd = -1;
  for (int attempt = 0; fd < 0; attempt++) {
    fd = ::open(t->tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST || attempt > 0) return errs::Unexpected(PathErr("open", t->tmp_, errno));
    // Left by an earlier run. Only one that is not running any more (its lock is gone with
    // it) is removed; anything else is reported and left alone.
    int old = ::open(t->tmp_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (old < 0) return errs::Unexpected(PathErr("open", t->tmp_, errno));
    errs::Error e;
    if (::fstat(old, &st) != 0) {
      e = PathErr("stat", t->tmp_, errno);
    } else if (!S_ISREG(st.st_mode)) {
      e = errs::Newf("open {}: not a regular file", t->tmp_);
    } else if (::flock(old, LOCK_EX | LOCK_NB) != 0) {
      e = errno == EWOULDBLOCK ? errs::Newf("open {}: in use by another run", t->tmp_)
                               : PathErr("lock", t->tmp_, errno);
    } else if (::unlink(t->tmp_.c_str()) != 0) {
      e = PathErr("remove", t->tmp_, errno);
    }
    ::close(old);
    if (e) return errs::Unexpected(e);
    fmt::print(warn, "removed {} left by an earlier run\n", t->tmp_);
  }
  t->fh_ = std::make_shared<hashstore::File>(fd, t->tmp_);
  if (::fstat(fd, &st) != 0) return errs::Unexpected(PathErr("stat", t->tmp_, errno));
  t->dev_ = st.st_dev;
  t->ino_ = st.st_ino;
  t->created_ = true;
  // The lock lives on its own descriptor, so that it outlasts the table's close until the
  // rename is done.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errs::Unexpected(PathErr("lock", t->tmp_, errno));
  t->lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (t->lock_fd_ < 0) return errs::Unexpected(PathErr("lock", t->tmp_, errno));
  return t;
}

errs::Error tableFile::Commit() {
  if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system that cannot refuse to replace: the final name was free at the start.
    if ((errno != EINVAL && errno != ENOSYS) || ::rename(tmp_.c_str(), path_.c_str()) != 0) {
      return errs::Newf("rename {} {}: {}", tmp_, path_, Reason(errno));
    }
  }
  created_ = false;
  // Without the directory synced, a crash could lose the new name; a run that says it failed
  // leaves no table behind.
  std::string dir = DirOf(path_);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  errs::Error e;
  if (dfd < 0) {
    e = PathErr("open", dir, errno);
  } else {
    if (::fsync(dfd) != 0 && errno != EINVAL) e = PathErr("sync", dir, errno);  // EINVAL: nothing to sync
    ::close(dfd);
  }
  if (e) (void)::unlink(path_.c_str());
  return e;
}

tableFile::~tableFile() {
  // Only while the name is still this run's file (a run that took it over made its own).
  struct stat st;
  if (created_ && ::lstat(tmp_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    (void)::unlink(tmp_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::optional<uint64_t> isLogFile(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() != 20 && name.size() != 29) return std::nullopt;
  if (name.substr(0, 4) != "log-") return std::nullopt;
  uint64_t v = 0;
  for (char c : name.substr(4, 16)) {
    if (!IsHex(c)) return std::nullopt;
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

errs::Result<std::unique_ptr<hashstore::TblConstructor>> CreateTable(const context::Context& ctx,
                                                                     std::shared_ptr<hashstore::File> fh,
                                                                     uint64_t logSlots, uint32_t created,
                                                                     hashstore::TableKind kind, const StoreCfg& cfg) {
  switch (kind) {
    case hashstore::TableKind::HashTbl: {
      auto c = hashstore::CreateHashTbl(ctx, std::move(fh), logSlots, created, cfg.Hashtbl.Mmap, cfg.Hashtbl.Mlock);
      if (!c) return errs::Unexpected(c.error());
      return std::unique_ptr<hashstore::TblConstructor>(std::move(*c));
    }
    case hashstore::TableKind::MemTbl: {
      auto c = hashstore::CreateMemTbl(ctx, std::move(fh), logSlots, created, cfg.Memtbl.Mmap, cfg.Memtbl.Mlock);
      if (!c) return errs::Unexpected(c.error());
      return std::unique_ptr<hashstore::TblConstructor>(std::move(*c));
    }
  }
  return errs::Unexpected(hashstore::kError.Newf("unknown table kind: {}", static_cast<unsigned>(kind)));
}

errs::Result<file> file::openFile(const std::string& path) {
  auto fh = hashstore::File::Open(path, O_RDONLY, 0, /*regular_only=*/true);
  if (!fh) return errs::Unexpected(fh.error());
  auto size = (*fh)->Size();
  if (!size) {
    (void)(*fh)->Close();
    return errs::Unexpected(size.error());
  }
  file f;
  f.fh_ = std::move(*fh);
  f.size_ = *size;
  return f;
}

errs::Result<bool> file::Record(int64_t off, hashstore::Record& r) {
  int64_t end = off + static_cast<int64_t>(kRecordSize);
  if (Mapped(off, kRecordSize)) {
    std::array<std::byte, kRecordSize> b;
    int64_t touched = touched_end_;
    if (CopyMapped(b, off)) {
      // Zeros past a shrunk end never pass the checksum, so only an invalid record may be one.
      bool valid = r.ReadFrom(b);
      if (valid) touched_end_ = touched;
      return valid;
    }
    // The mapping is gone: read through the window.
  }
  if (off < window_start_ || end > window_start_ + static_cast<int64_t>(window_.size())) {
    // The scan walks backwards, so the window ends at the record. It is large while sliding
    // over damage or hopping between small pieces, and one small read past large pieces.
    int64_t jump = last_off_ < 0 ? 0 : last_off_ - off;
    bool near = jump == 1 || (last_jump_ > 0 && last_jump_ <= kNearJump);
    size_t want = near ? kLargeWindow : kSmallWindow;
    int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(want));
    if (window_.capacity() < kLargeWindow) window_.reserve(kLargeWindow);
    window_.resize(static_cast<size_t>(end - start));
    window_start_ = start;
    auto n = fh_->ReadAtMost(window_, start);
    if (!n) {
      window_.clear();
      return errs::Unexpected(n.error());
    }
    if (*n < window_.size()) {
      window_.clear();
      return errs::Unexpected(errs::Eof());
    }
  }
  if (last_off_ >= 0 && last_off_ - off > 1) last_jump_ = last_off_ - off;
  last_off_ = off;
  return r.ReadFrom(std::span<const std::byte, kRecordSize>(window_.data() + (off - window_start_), kRecordSize));
}

void file::Unmap::operator()(std::byte* p) const { ::munmap(p, size); }

void file::Map() {
  if (map_ || size_ <= 0) return;
  void* p = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_SHARED, fh_->Fd(), 0);
  if (p == MAP_FAILED) return;  // reads do the same work, only slower
  map_ = std::unique_ptr<std::byte, Unmap>(static_cast<std::byte*>(p), Unmap{static_cast<size_t>(size_)});
}

const std::byte* file::Use(int64_t off, size_t n) {
  // The scan runs backwards: let go of the pages already hashed now and then, so that the
  // process does not count the whole file as its own memory.
  int64_t end = off + static_cast<int64_t>(n);
  if (used_end_ < end) used_end_ = end;
  if (used_end_ - off >= kMapRelease) {
    int64_t page = ::sysconf(_SC_PAGESIZE);
    int64_t from = (end + page - 1) / page * page;  // keeps these bytes' pages
    if (from < used_end_) {
      (void)::madvise(map_.get() + from, static_cast<size_t>(used_end_ - from), MADV_DONTNEED);
    }
    used_end_ = end;
  }
  return map_.get() + off;
}

bool file::Fault() {
  // Further touches would fault again; the read path reports the cause.
  map_.reset();
  return false;
}

errs::Error file::CheckMappedSize() {
  if (!map_ || touched_end_ == 0) return {};
  auto size = fh_->Size();
  if (!size) return size.error();
  if (*size < touched_end_) {
    Fault();
    return errs::Eof();
  }
  touched_end_ = 0;
  return {};
}

bool file::CopyMapped(std::span<std::byte> out, int64_t off) {
  touched_end_ = std::max(touched_end_, off + static_cast<int64_t>(out.size()));
  if (GuardedCopy(out.data(), Use(off, out.size()), out.size())) return true;
  return Fault();
}

namespace {

struct Span {
  const std::byte* p;
  size_t n;
  Digest* d;
};

void Touch(void* arg) {
  const auto* s = static_cast<const Span*>(arg);
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto sink = std::to_integer<unsigned>(s->p[0]);
  for (size_t i = page - reinterpret_cast<uintptr_t>(s->p) % page; i < s->n; i += page) {
    sink += std::to_integer<unsigned>(s->p[i]);
  }
  sink += std::to_integer<unsigned>(s->p[s->n - 1]);
  asm volatile("" : : "r"(sink));
}

void Hash(void* arg) {
  const auto* s = static_cast<const Span*>(arg);
  s->d->Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s->p), s->n));
}

}  // namespace

bool file::TouchMapped(int64_t off, size_t n) {
  if (n == 0) return true;
  touched_end_ = std::max(touched_end_, off + static_cast<int64_t>(n));
  Span s{Use(off, n), n, nullptr};
  if (Guarded(s.p, n, Touch, &s)) return true;
  return Fault();
}

bool file::HashMapped(int64_t off, size_t n, Digest& d) {
  Span s{Use(off, n), n, &d};
  if (Guarded(s.p, n, Hash, &s)) return true;
  return Fault();
}

errs::Result<std::span<const std::byte>> file::Bytes(int64_t off, size_t n, std::vector<std::byte>& buf) {
  if (buf.size() < n) buf = std::vector<std::byte>(n);
  std::span<std::byte> out(buf.data(), n);
  if (auto e = ReadAt(out, off)) return errs::Unexpected(e);
  return out;
}

errs::Result<std::vector<std::string>> cmdRoot::allFiles(const std::string& root) {
  std::vector<std::string> out;
  // Depth first, each directory's entries in lexical order; symbolic links are not followed.
  std::function<errs::Error(const std::string&, const struct stat&)> walk =
      [&](const std::string& path, const struct stat& st) -> errs::Error {
    if (!S_ISDIR(st.st_mode)) {
      if (!isLogFile(path)) return {};
      struct stat target;
      if (!S_ISREG(st.st_mode) && !(S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0 &&
                                    S_ISREG(target.st_mode))) {
        fmt::print(err, "skipping {}: not a regular file\n", path);
        return {};
      }
      out.push_back(path);
      return {};
    }
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return errs::Newf("open {}: {}", path, Reason(errno));
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    int read_errno = errno;
    ::closedir(d);
    if (read_errno != 0) return errs::Newf("readdirent {}: {}", path, Reason(read_errno));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string child = Join(path, name);
      struct stat cst;
      if (::lstat(child.c_str(), &cst) != 0) return errs::Newf("lstat {}: {}", child, Reason(errno));
      if (auto e = walk(child, cst)) return e;
    }
    return {};
  };
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return errs::Unexpected(errs::Newf("lstat {}: {}", root, Reason(errno)));
  if (auto e = walk(root, st)) return errs::Unexpected(e);
  return out;
}

errs::Result<bool> cmdRoot::checkPiece(file& f, const std::string& path, int64_t p, const hashstore::Record& rec) {
  auto off = static_cast<int64_t>(rec.Offset);
  if (f.Mapped(off, rec.Length)) {
    // Hashed where it lies. A fault (the log shrank, the disk failed) drops the mapping and
    // nothing has been printed yet: the piece is then read as below, which reports the failure.
    std::array<std::byte, kFooterSize> footer;
    bool ok = static_cast<int64_t>(rec.Length) >= kFooterSize
                  ? f.CopyMapped(footer, off + rec.Length - kFooterSize)
                  : f.TouchMapped(off, rec.Length);  // a read of it would fail first, too
    if (ok) {
      // The data lies below the footer: once the file still holds the footer (and the
      // records read since the last piece), only a fault can spoil the hashing.
      if (auto e = f.CheckMappedSize()) return errs::Unexpected(e);
      auto v = verifyPiece(path, p, rec, footer.data(), [&](Digest& d) {
        return f.HashMapped(off, rec.Length - kFooterSize, d);
      });
      if (v) return *v;
    }
  }
  auto bytes = f.Bytes(off, rec.Length, buf_);
  if (!bytes) return errs::Unexpected(bytes.error());
  std::span<const std::byte> piece = *bytes;
  const std::byte* footer = static_cast<int64_t>(rec.Length) >= kFooterSize ? piece.data() + rec.Length - kFooterSize
                                                                           : nullptr;
  auto v = verifyPiece(path, p, rec, footer, [&](Digest& d) {
    d.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), rec.Length - kFooterSize));
    return true;
  });
  return *v;
}

std::optional<bool> cmdRoot::verifyPiece(const std::string& path, int64_t p, const hashstore::Record& rec,
                                         const std::byte* footer_bytes, const std::function<bool(Digest&)>& hash) {
  if (static_cast<int64_t>(rec.Length) < kFooterSize) {
    fmt::print(err, "record at offset={} in {} has invalid piece length={} shorter than footer={}\n", p, path,
               rec.Length, kFooterSize);
    return false;
  }
  const auto* footer = reinterpret_cast<const uint8_t*>(footer_bytes);
  int64_t n = (int64_t{footer[0]} << 8) | footer[1];
  if (n + 2 > kFooterSize) {
    fmt::print(err, "record at offset={} in {} has invalid piece header length={} of {}\n", p, path, n, kFooterSize);
    return false;
  }
  pb::PieceHeader header;
  if (auto e = header.Unmarshal(minwire::Span(footer + 2, static_cast<size_t>(n)))) {
    fmt::print(err, "record at offset={} in {} has invalid piece header with err={}\n", p, path, e);
    return false;
  }
  auto digest = NewHashFromAlgorithm(header.HashAlgorithm);
  if (!hash(*digest)) return std::nullopt;
  std::vector<uint8_t> sum = digest->Sum();
  if (!std::equal(sum.begin(), sum.end(), header.Hash.begin(), header.Hash.end())) {
    std::string hex;
    hex.reserve(sum.size() * 2);
    for (uint8_t c : sum) fmt::format_to(std::back_inserter(hex), "{:02x}", c);
    fmt::print(err, "record at offset={} in {} has invalid piece hash={}\n", p, path, hex);
    return false;
  }
  return true;
}

errs::Error cmdRoot::iterateRecords(const context::Context&, const std::string& path, bool fast_scan,
                                    const Consumer& fn) {
  auto log = isLogFile(path);
  if (!log) return {};
  auto opened = file::openFile(path);
  if (!opened) return kRun.Wrap(opened.error());
  file& f = *opened;
  struct Closer {
    file& f;
    ~Closer() { f.Close(); }
  } closer{f};
  if (!fast_scan) f.Map();

  int64_t p = f.size() - static_cast<int64_t>(kRecordSize);
  while (p >= 0) {
    hashstore::Record rec;
    auto valid = f.Record(p, rec);
    if (!valid) return kRun.Wrap(valid.error());
    if (!*valid) {
      p--;
      continue;
    }
    if (rec.Log != *log) {
      fmt::print(err, "record at offset={} in {} has invalid id={}\n", p, path, rec.Log);
      p--;
      continue;
    }
    if (static_cast<uint64_t>(p) != rec.Offset + rec.Length) {
      fmt::print(err, "record at offset={} in {} has invalid offset={} length={}\n", p, path, rec.Offset, rec.Length);
      p--;
      continue;
    }
    if (!fast_scan) {
      if (before_check) before_check(path, rec);
      auto ok = checkPiece(f, path, p, rec);
      if (!ok) return kRun.Wrap(ok.error());
      if (!*ok) {
        p--;
        continue;
      }
    }
    if (auto e = fn(rec)) return e;
    // Offset is at most 48 bits, so this cannot wrap; a negative place ends the scan.
    p = static_cast<int64_t>(rec.Offset) - static_cast<int64_t>(kRecordSize);
  }
  if (auto e = f.CheckMappedSize()) return kRun.Wrap(e);  // the records slid over since the last piece
  return {};
}

errs::Result<uint64_t> cmdRoot::countRecords(const context::Context& ctx, const std::string& path) {
  uint64_t n = 0;
  errs::Error e = iterateRecords(ctx, path, true, [&](const hashstore::Record&) -> errs::Error {
    n++;
    return {};
  });
  if (e) return errs::Unexpected(e);
  return n;
}

errs::Error cmdRoot::Execute(const context::Context& ctx) {
  auto files = allFiles(dir);
  if (!files) return kRun.Wrap(files.error());

  uint64_t logSlots;
  if (slots) {
    logSlots = *slots;
  } else {
    uint64_t sum = 0;
    for (const auto& path : *files) {
      fmt::print(out, "Counting {}...\n", path);
      std::fflush(out);
      auto n = countRecords(ctx, path);
      if (!n) return n.error();
      sum += *n;
    }
    fmt::print(out, "Record count={}\n", sum);
    logSlots = std::max<uint64_t>(14, static_cast<uint64_t>(std::bit_width(sum)) + 1);
  }
  fmt::print(out, "Using logSlots={}\n", logSlots);
  std::fflush(out);

  auto output = tableFile::Create(table_path, err);
  if (!output) return kRun.Wrap(output.error());
  std::unique_ptr<hashstore::TblConstructor> ctor;
  // Until Done hands the table over, a failed run cancels the build; the handle is closed
  // either way (a second close after the table's own is ignored). Then the temporary file goes.
  struct Cleanup {
    std::unique_ptr<hashstore::TblConstructor>& ctor;
    std::shared_ptr<hashstore::File> fh;
    ~Cleanup() {
      if (ctor) ctor->Cancel();
      (void)fh->Close();
    }
  } cleanup{ctor, (*output)->fh()};

  const StoreCfg no_mmap{.Hashtbl = {.Mmap = false, .Mlock = false}, .Memtbl = {.Mmap = false, .Mlock = false}};
  auto made = CreateTable(ctx, (*output)->fh(), logSlots, 0, kind.Kind, no_mmap);
  if (!made) return made.error();
  ctor = std::move(*made);

  for (const auto& path : *files) {
    fmt::print(out, "Processing {}...\n", path);
    std::fflush(out);
    errs::Error e = iterateRecords(ctx, path, fast, [&](const hashstore::Record& rec) -> errs::Error {
      auto ok = ctor->Append(ctx, rec);
      if (!ok) return ok.error();
      if (!*ok) return kRun.Newf("Table too small. Try again with `-s {}`", logSlots + 1);
      return {};
    });
    if (e) return e;
  }

  auto tbl = ctor->Done(ctx);
  if (!tbl) return tbl.error();
  ctor.reset();  // handed over
  if (auto e = (*tbl)->Close()) return e;
  if (auto e = (*output)->Commit()) return kRun.Wrap(e);
  return {};
}

}  // namespace smith
