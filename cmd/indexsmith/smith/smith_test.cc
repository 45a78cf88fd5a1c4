#include "cmd/indexsmith/smith/smith.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/indexsmith/smith/logwriter_test.h"
#include "cmd/indexsmith/smith/mapguard.h"
#include "common/pb/pb.pb.h"
#include "hashstore/hashtbl.h"
#include "hashstore/memtbl.h"

namespace smith {
namespace testing {
hashstore::Record MakeBad(const hashstore::PieceID& key, uint64_t offset, uint32_t length, uint64_t log);
}  // namespace testing
namespace {

namespace fs = std::filesystem;
using hashstore::Record;
using testing::HeaderOpts;
using testing::Key;
using testing::LogWriter;

const context::Context kBg = context::Background();

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "indexsmith-XXXXXX").string();
    EXPECT_NE(mkdtemp(t.data()), nullptr);
    path_ = t;
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct RunResult {
  errs::Error err;
  std::string out, errout;
};

// Runs the command in this process with its output captured.
RunResult RunCmd(cmdRoot cmd) {
  char* obuf = nullptr;
  char* ebuf = nullptr;
  size_t olen = 0, elen = 0;
  cmd.out = open_memstream(&obuf, &olen);
  cmd.err = open_memstream(&ebuf, &elen);
  RunResult r;
  r.err = cmd.Execute(kBg);
  std::fclose(cmd.out);
  std::fclose(cmd.err);
  r.out.assign(obuf, olen);
  r.errout.assign(ebuf, elen);
  std::free(obuf);
  std::free(ebuf);
  return r;
}

// The built program; it sits beside this test's directory.
const std::string& Program() {
  static const std::string exe =
      (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "indexsmith").string();
  return exe;
}

// In a child: runs the program in cwd.
[[noreturn]] void ExecProgram(const std::string& cwd, std::vector<std::string> args) {
  if (chdir(cwd.c_str()) != 0) _exit(127);
  std::vector<char*> argv{const_cast<char*>(Program().c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(Program().c_str(), argv.data());
  _exit(127);
}

// Runs the program in cwd.
struct ExecResult {
  int status;
  std::string out, errout;
};
ExecResult Exec(const std::string& cwd, std::vector<std::string> args) {
  TempDir tmp;
  std::string out_path = tmp / "out", err_path = tmp / "err";
  (void)Program();  // resolved before the fork
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    ExecProgram(cwd, std::move(args));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return ExecResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out_path), ReadFile(err_path)};
}

std::map<hashstore::PieceID, Record> HashTblContents(const std::string& path) {
  auto fh = hashstore::File::Open(path, O_RDWR);
  EXPECT_TRUE(fh);
  auto t = hashstore::OpenHashTbl(kBg, *fh, false, false);
  EXPECT_TRUE(t) << t.error().Text();
  std::map<hashstore::PieceID, Record> out;
  EXPECT_FALSE(t->first->Range(kBg, [&](const context::Context&, const Record& r) -> errs::Result<bool> {
    out[r.Key] = r;
    return true;
  }));
  EXPECT_FALSE(t->first->Close());
  return out;
}

TEST(IsLogFile, Names) {
  struct Case {
    std::string path;
    std::optional<uint64_t> want;
  } cases[] = {
      {"log-0000000000000001", 1},
      {"/a/b/log-00000000000000fF", 0xff},
      {"x/log-ffffffffffffffff", UINT64_MAX},
      {"log-0000000000000002" "012345678", 2},
      {"log-0000000000000002" "abcdefghi", 2},
      {"log-000000000000000g", std::nullopt},
      {"log-+000000000000001", std::nullopt},
      {"log-0000000000000002" "0123", std::nullopt},  // 24 characters
      {"log-00000000000000001", std::nullopt},
      {"Log-0000000000000001", std::nullopt},
      {"log-0000000000000001/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(isLogFile(c.path), c.want) << c.path;
}

TEST(PieceHeader, DecodesAndChecksIdentifiers) {
  hashstore::PieceID key = Key(1);
  testing::Bytes data(100, 7);
  pb::PieceHeader h;
  auto good = testing::PieceHeaderBytes(data, key, HeaderOpts{.algorithm = 1});
  ASSERT_FALSE(h.Unmarshal(good));
  EXPECT_EQ(h.HashAlgorithm, pb::PieceHashAlgorithm_BLAKE3);
  EXPECT_EQ(h.FormatVersion, 1);
  EXPECT_EQ(h.Hash, testing::Digest(data, 1));

  struct Case {
    HeaderOpts opts;
    std::string want;
  } cases[] = {
      {HeaderOpts{.node_id_len = 31}, "node ID: not enough bytes to make a node id; have 31, need 32"},
      {HeaderOpts{.bad_address_utf8 = true}, "proto: field \".address\" contains invalid UTF-8"},
  };
  for (const auto& c : cases) {
    pb::PieceHeader bad;
    EXPECT_EQ(bad.Unmarshal(testing::PieceHeaderBytes(data, key, c.opts)).Text(), c.want);
  }
  pb::PieceHeader cut;
  EXPECT_EQ(cut.Unmarshal(std::span(good.data(), good.size() - 3)).Text(), "unexpected EOF");
}

// A log directory with most kinds of damage; the expected records and messages.
struct Mixed {
  TempDir dir;
  std::string a, b, fifo;
  Record a1, a2, b1, b2, b3, b4, b5, b6, b7, b8, b9;
  std::string bad_hash;

  Mixed() {
    a = dir / "log-0000000000000002012345678";
    fs::create_directories(dir / "sub");
    b = dir / "sub/log-0000000000000001";
    fifo = dir / "log-0000000000000004";

    LogWriter wa(2);
    a1 = wa.Piece(Key(1), 1000);
    a2 = wa.Piece(Key(6), 700, HeaderOpts{.algorithm = 1});
    wa.Write(a);

    LogWriter wb(1);
    b1 = wb.Piece(Key(1), 2000, {}, hashstore::Expiration::New(100, false).value);
    b2 = wb.Piece(Key(2), 1500, HeaderOpts{.algorithm = 1});
    wb.Garbage(300);
    b3 = wb.Piece(Key(3), 800, HeaderOpts{.corrupt_hash = true});
    bad_hash = wb.LastDigestHex();
    b4 = wb.Piece(Key(4), 600, {}, 0, /*record_log=*/7);
    b5 = testing::MakeBad(Key(5), 5, 10, 1);
    size_t b5_at = wb.Size();
    wb.Raw(b5);
    b5.Offset = b5_at;  // where the bad record sits, for the message
    b6 = wb.Piece(Key(7), 900, HeaderOpts{.node_id_len = 31});
    // A piece shorter than its footer, with a record that matches it.
    b7 = Record{};
    b7.Key = Key(8);
    b7.Offset = wb.Size();
    b7.Log = 1;
    b7.Length = 100;
    wb.Garbage(100);
    wb.Raw(b7);
    // A footer whose header length runs past it.
    b8 = Record{};
    b8.Key = Key(9);
    b8.Offset = wb.Size();
    b8.Log = 1;
    b8.Length = 300 + 512;
    wb.Garbage(300);
    testing::Bytes footer(512, 0);
    footer[0] = 600 >> 8;
    footer[1] = 600 & 0xff;
    wb.Append(footer);
    wb.Raw(b8);
    b9 = wb.Piece(Key(10), 1200);
    wb.Garbage(30);
    wb.Piece(Key(11), 400);  // its record is cut off below
    wb.Truncate(20);
    wb.Write(b);

    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    LogWriter other(3);
    other.Piece(Key(12), 100);
    other.Write(dir / "log-000000000000000g");
    other.Write(dir / "log-00000000000000030");
    other.Write(dir / "log-0000000000000003" "0123");
  }

  static uint64_t P(const Record& r) { return r.Offset + r.Length; }

  std::string CountWarnings() const {
    return fmt::format(
        "record at offset={} in {} has invalid offset=5 length=10\n"
        "record at offset={} in {} has invalid id=7\n",
        b5.Offset, b, P(b4), b);
  }
  std::string PieceWarnings() const {
    return fmt::format(
        "record at offset={} in {} has invalid piece header length=600 of 512\n"
        "record at offset={} in {} has invalid piece length=100 shorter than footer=512\n"
        "record at offset={} in {} has invalid piece header with err=node ID: not enough bytes to make a node "
        "id; have 31, need 32\n"
        "record at offset={} in {} has invalid offset=5 length=10\n"
        "record at offset={} in {} has invalid id=7\n"
        "record at offset={} in {} has invalid piece hash={}\n",
        P(b8), b, P(b7), b, P(b6), b, b5.Offset, b, P(b4), b, P(b3), b, bad_hash);
  }
};

}  // namespace
namespace testing {
Record MakeBad(const hashstore::PieceID& key, uint64_t offset, uint32_t length, uint64_t log) {
  Record r;
  r.Key = key;
  r.Offset = offset;
  r.Length = length;
  r.Log = log;
  return r;
}
}  // namespace testing
namespace {

TEST(Indexsmith, MixedDamageWithPieceChecks) {
  Mixed m;
  TempDir out;
  for (auto kind : {hashstore::TableKind::HashTbl, hashstore::TableKind::MemTbl}) {
    cmdRoot cmd;
    cmd.dir = m.dir.str();
    cmd.kind.Kind = kind;
    cmd.table_path = out / ("t" + hashstore::String(kind));
    RunResult r = RunCmd(cmd);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.out, fmt::format("Counting {}...\nCounting {}...\nRecord count=9\nUsing logSlots=14\n"
                                 "Processing {}...\nProcessing {}...\n",
                                 m.a, m.b, m.a, m.b));
    EXPECT_EQ(r.errout, fmt::format("skipping {}: not a regular file\n", m.fifo) + m.CountWarnings() +
                            m.PieceWarnings());

    // Key 1 is in both files: the later file's location; "never expires" wins the merge.
    Record k1 = m.b1;
    k1.Expires = {};
    if (kind == hashstore::TableKind::HashTbl) {
      auto got = HashTblContents(cmd.table_path);
      std::map<hashstore::PieceID, Record> want{{k1.Key, k1}, {m.a2.Key, m.a2}, {m.b2.Key, m.b2}, {m.b9.Key, m.b9}};
      EXPECT_EQ(got, want);
    } else {
      auto fh = hashstore::File::Open(cmd.table_path, O_RDWR);
      ASSERT_TRUE(fh);
      auto t = hashstore::OpenMemTbl(kBg, *fh, false, false);
      ASSERT_TRUE(t) << t.error().Text();
      std::vector<Record> blocks;
      ASSERT_FALSE(t->first->rangeWithIdxLocked(
          kBg, [&](const context::Context&, hashstore::memtblIdx, const Record& r) -> errs::Result<bool> {
            blocks.push_back(r);
            return true;
          }));
      EXPECT_EQ(blocks, (std::vector<Record>{m.a2, m.a1, m.b9, m.b2, k1}));
      EXPECT_EQ(t->first->IndexValue(Key(1)), 4u);
      EXPECT_EQ(t->first->Header().Kind, hashstore::TableKind::MemTbl);
      ASSERT_FALSE(t->first->Close());
    }
  }
}

TEST(Indexsmith, FastAcceptsBadPiecesAndSlotsSkipCounting) {
  Mixed m;
  TempDir out;
  cmdRoot cmd;
  cmd.dir = m.dir.str();
  cmd.fast = true;
  cmd.slots = 15;
  cmd.table_path = out / "hashtbl";
  RunResult r = RunCmd(cmd);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out, fmt::format("Using logSlots=15\nProcessing {}...\nProcessing {}...\n", m.a, m.b));
  EXPECT_EQ(r.errout, fmt::format("skipping {}: not a regular file\n", m.fifo) + m.CountWarnings());
  auto got = HashTblContents(cmd.table_path);
  EXPECT_EQ(got.size(), 8u);
  for (const auto* rec : {&m.b3, &m.b6, &m.b7, &m.b8, &m.b9, &m.b2, &m.a2}) {
    EXPECT_EQ(got[rec->Key], *rec);
  }
  EXPECT_EQ(fs::file_size(cmd.table_path), 4096u + 64u * (1u << 15));
}

TEST(Indexsmith, SecondRunGivesIdenticalTable) {
  Mixed m;
  TempDir out;
  for (auto kind : {hashstore::TableKind::HashTbl, hashstore::TableKind::MemTbl}) {
    std::string first, second;
    for (int i = 0; i < 2; i++) {
      cmdRoot cmd;
      cmd.dir = m.dir.str();
      cmd.kind.Kind = kind;
      cmd.table_path = out / fmt::format("t{}{}", static_cast<int>(kind), i);
      ASSERT_FALSE(RunCmd(cmd).err);
      (i == 0 ? first : second) = ReadFile(cmd.table_path);
    }
    EXPECT_FALSE(first.empty());
    EXPECT_TRUE(first == second);
  }
}

TEST(Indexsmith, SlidesOverLargeDamageAndShortFiles) {
  TempDir dir;
  LogWriter w(9);
  Record r1 = w.Piece(Key(1), 3000);
  w.Garbage(700 * 1024);  // wider than any read window
  Record r2 = w.Piece(Key(2), 100);
  w.Write(dir / "log-0000000000000009");
  LogWriter tiny(5);
  tiny.Garbage(63);
  tiny.Write(dir / "log-0000000000000005");
  TempDir out;
  cmdRoot cmd;
  cmd.dir = dir.str();
  cmd.table_path = out / "hashtbl";
  RunResult r = RunCmd(cmd);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.errout, "");
  EXPECT_NE(r.out.find("Record count=2\n"), std::string::npos);
  auto got = HashTblContents(cmd.table_path);
  EXPECT_EQ(got, (std::map<hashstore::PieceID, Record>{{r1.Key, r1}, {r2.Key, r2}}));
}

// After a record with a wrong log number the scan goes on one byte before it, not where the
// record says its piece starts, nor a record's width further back. The wrong record here
// claims the whole file as its piece, and a valid record overlaps its first 7 bytes.
TEST(Indexsmith, SlidesOneByteAfterAWrongLogNumber) {
  TempDir dir;
  std::string path = dir / "log-0000000000000003";
  LogWriter w(3);
  Record a = w.Piece(Key(21), 600), b = w.Piece(Key(22), 700), c = w.Piece(Key(23), 800);
  Record y;  // its piece is the garbage before it
  y.Key = Key(24);
  y.Offset = w.Size();
  y.Log = 3;
  y.Length = 100;
  w.Garbage(100);
  std::array<std::byte, 64> yb;
  y.WriteTo(yb);
  testing::Bytes head;
  for (auto v : yb) head.push_back(static_cast<uint8_t>(v));
  head.resize(57);
  w.Append(head);
  uint64_t px = w.Size();
  Record x = testing::MakeBad(Key(25), 0, static_cast<uint32_t>(px), 9);
  for (int i = 0; i < 7; i++) x.Key[i] = static_cast<uint8_t>(yb[57 + i]);  // y's last bytes
  w.Raw(x);
  Record d = w.Piece(Key(26), 500);
  w.Write(path);

  TempDir out;
  cmdRoot cmd;
  cmd.dir = dir.str();
  cmd.fast = true;
  cmd.slots = 14;
  cmd.table_path = out / "hashtbl";
  RunResult r = RunCmd(cmd);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.errout, fmt::format("record at offset={} in {} has invalid id=9\n", px, path));
  EXPECT_EQ(HashTblContents(cmd.table_path),
            (std::map<hashstore::PieceID, Record>{{a.Key, a}, {b.Key, b}, {c.Key, c}, {y.Key, y}, {d.Key, d}}));
}

TEST(Indexsmith, WalkErrors) {
  TempDir out;
  cmdRoot cmd;
  cmd.dir = out / "missing";
  cmd.table_path = out / "hashtbl";
  RunResult r = RunCmd(cmd);
  EXPECT_EQ(r.err.Text(), fmt::format("lstat {}: no such file or directory", cmd.dir));
  EXPECT_FALSE(fs::exists(cmd.table_path));
  EXPECT_EQ(r.out, "");
}

TEST(Indexsmith, CreateTableRejectsUnknownKind) {
  TempDir out;
  auto fh = hashstore::File::Open(out / "t", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fh);
  auto c = CreateTable(kBg, *fh, 14, 0, static_cast<hashstore::TableKind>(2), StoreCfg{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "hashstore: unknown table kind: 2");
  EXPECT_EQ(fs::file_size(out / "t"), 0u);
}

// The program itself: exit status, output streams, the table left behind.
TEST(IndexsmithProgram, StatusAndMessages) {
  TempDir logs;
  TempDir cwd;
  auto help = Exec(cwd.str(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Directory containing log files to process"), std::string::npos);
  EXPECT_NE(help.out.find("-s, --slots"), std::string::npos);
  EXPECT_EQ(help.errout, "");

  struct Bad {
    std::vector<std::string> args;
    std::string error;
  } bads[] = {
      {{}, "    argument error: dir: required argument missing\n"},
      {{logs.str(), "extra"}, "    argument error: unexpected argument \"extra\"\n"},
      {{"--bogus", logs.str()}, "    flag error: unknown flag \"--bogus\"\n"},
      {{"-s", "abc", logs.str()}, "    flag error: -s: invalid value \"abc\": want an unsigned decimal number\n"},
      {{"--kind=btree", logs.str()},
       "    flag error: --kind: unknown table kind \"btree\": want HashTbl or MemTbl\n"},
  };
  for (const auto& b : bads) {
    auto r = Exec(cwd.str(), b.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, 8 + b.error.size()), "Errors:\n" + b.error) << r.out;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.errout, "");
  }
  EXPECT_FALSE(fs::exists(cwd / "hashtbl"));

  // An empty directory: an empty table of the smallest size.
  auto ok = Exec(cwd.str(), {logs.str()});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "Record count=0\nUsing logSlots=14\n");
  EXPECT_EQ(ok.errout, "");
  EXPECT_EQ(fs::file_size(cwd / "hashtbl"), 1052672u);
  EXPECT_EQ(fs::status(cwd / "hashtbl").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto again = Exec(cwd.str(), {"-k", "MemTbl", logs.str()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "Record count=0\nUsing logSlots=14\n");
  EXPECT_EQ(again.errout.substr(0, again.errout.find('\n')), "open hashtbl: file exists");
  EXPECT_EQ(again.errout.back(), '\n');
  fs::remove(cwd / "hashtbl");

  for (auto [slots, msg] : {std::pair{"13", "hashstore: logSlots too small: logSlots=13"},
                            std::pair{"57", "hashstore: logSlots too large: logSlots=57"}}) {
    auto r = Exec(cwd.str(), {"--slots", slots, logs.str()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, fmt::format("Using logSlots={}\n", slots));
    EXPECT_EQ(r.errout.substr(0, r.errout.find('\n')), msg);
    EXPECT_FALSE(fs::exists(cwd / "hashtbl"));  // a failed run leaves no table
    EXPECT_FALSE(fs::exists(cwd / "hashtbl.tmp"));
  }
}

TEST(IndexsmithProgram, TableTooSmall) {
  TempDir logs;
  LogWriter w(1);
  for (uint64_t i = 0; i < 16385; i++) w.Piece(Key(i + 100), 0);
  w.Write(logs / "log-0000000000000001");
  TempDir cwd;
  auto r = Exec(cwd.str(), {"-f", "-s", "14", logs.str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errout.substr(0, r.errout.find('\n')), "Table too small. Try again with `-s 15`");
  EXPECT_FALSE(fs::exists(cwd / "hashtbl"));
  EXPECT_FALSE(fs::exists(cwd / "hashtbl.tmp"));
  auto fits = Exec(cwd.str(), {"--fast=true", logs.str()});
  EXPECT_EQ(fits.status, 0) << fits.errout;
  EXPECT_EQ(fits.out, fmt::format("Counting {0}...\nRecord count=16385\nUsing logSlots=16\nProcessing {0}...\n",
                                  logs / "log-0000000000000001"));
}

// Logs of zero-length pieces, records only: many records at little cost, for --fast runs. With
// keys, the records of every file cycle through that many keys.
std::vector<std::string> RecordLogs(const TempDir& dir, int files, uint64_t per_file, uint64_t keys = 0) {
  std::vector<std::string> paths;
  for (int f = 1; f <= files; f++) {
    LogWriter w(static_cast<uint64_t>(f));
    for (uint64_t i = 0; i < per_file; i++) {
      Record r;
      r.Key = Key(keys != 0 ? i % keys : static_cast<uint64_t>(f) * 1000000 + i);
      r.Offset = w.Size();
      r.Log = static_cast<uint64_t>(f);
      w.Raw(r);
    }
    paths.push_back(dir / fmt::format("log-{:016x}", f));
    w.Write(paths.back());
  }
  return paths;
}

// The records of a finished table of either kind.
size_t TableRecords(const std::string& path, hashstore::TableKind kind) {
  if (kind == hashstore::TableKind::HashTbl) return HashTblContents(path).size();
  auto fh = hashstore::File::Open(path, O_RDWR);
  EXPECT_TRUE(fh);
  auto t = hashstore::OpenMemTbl(kBg, *fh, false, false);
  EXPECT_TRUE(t) << t.error().Text();
  size_t n = 0;
  EXPECT_FALSE(t->first->rangeWithIdxLocked(
      kBg, [&](const context::Context&, hashstore::memtblIdx, const Record&) -> errs::Result<bool> {
        n++;
        return true;
      }));
  EXPECT_FALSE(t->first->Close());
  return n;
}

// The builds whose output could be left half written: in memory, through the page buffers (a
// table above the in-memory budget), and the append-only kind.
struct Build {
  std::string name;
  std::vector<std::string> flags;
  hashstore::TableKind kind;
};
const std::vector<Build>& Builds() {
  static const std::vector<Build> builds{
      {"HashTbl in memory", {"-f"}, hashstore::TableKind::HashTbl},
      {"HashTbl through page buffers", {"-f", "-s", "20"}, hashstore::TableKind::HashTbl},
      {"MemTbl", {"-f", "-k", "MemTbl"}, hashstore::TableKind::MemTbl},
  };
  return builds;
}

// A run killed while it writes the table leaves nothing under the table's name; the next run
// removes the temporary file it left and writes the whole table. The files share their keys, so
// that the run takes a while and the table few disk blocks (freeing scattered blocks can be slow).
TEST(IndexsmithProgram, KilledRunLeavesNoTable) {
  constexpr uint64_t kPerFile = 10000, kKeys = 500;
  TempDir logs;
  auto paths = RecordLogs(logs, 3, kPerFile, kKeys);
  for (const auto& b : Builds()) {
    SCOPED_TRACE(b.name);
    TempDir cwd;
    std::vector<std::string> args = b.flags;
    args.push_back(logs.str());
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    (void)fcntl(pipefd[1], F_SETPIPE_SZ, 4096);
    (void)Program();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(pipefd[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      ExecProgram(cwd.str(), args);
    }
    // Once the second file is being processed, the first file's records are in the table.
    // Then the pipe is filled, so the run stops at its next line of output at the latest,
    // and is killed.
    std::string want = fmt::format("Processing {}...\n", paths[1]), got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{pipefd[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) break;  // ended on its own
        continue;
      }
      char buf[4096];
      ssize_t n = read(pipefd[0], buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    (void)fcntl(pipefd[1], F_SETFL, O_NONBLOCK);
    std::string fill(4096, 'x');
    while (write(pipefd[1], fill.data(), fill.size()) > 0) {
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(pipefd[0]);
    close(pipefd[1]);
    ASSERT_NE(got.find(want), std::string::npos) << got;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(fs::exists(cwd / "hashtbl"));
    EXPECT_TRUE(fs::exists(cwd / "hashtbl.tmp"));

    auto again = Exec(cwd.str(), args);
    EXPECT_EQ(again.status, 0) << again.errout;
    EXPECT_EQ(again.errout, "removed hashtbl.tmp left by an earlier run\n");
    EXPECT_FALSE(fs::exists(cwd / "hashtbl.tmp"));
    // One slot per key; the append-only kind keeps every record.
    EXPECT_EQ(TableRecords(cwd / "hashtbl", b.kind), b.kind == hashstore::TableKind::HashTbl ? kKeys : 3 * kPerFile);
  }
}

// Runs the program in cwd, with cwd on a file system of 256 KiB of its own (a tmpfs in a mount
// namespace of the child's own); the logs lie outside it. Nothing when this process may not
// mount. What is left in cwd is looked at before the file system goes with the child.
struct FullDiskResult {
  int status;
  bool table, tmp;
  std::string errout;
};
std::optional<FullDiskResult> RunOnFullDisk(const std::string& cwd, const std::vector<std::string>& args) {
  TempDir report;
  std::string err_path = report / "err", result_path = report / "result";
  (void)Program();
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", cwd.c_str(), "tmpfs", 0, "size=256k") != 0) {
      _exit(77);
    }
    pid_t run = fork();
    if (run == 0) {
      int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(e, 2);
      ExecProgram(cwd, args);
    }
    int st = 0;
    waitpid(run, &st, 0);
    struct stat sb;
    std::string line = fmt::format("{} {} {}", WIFEXITED(st) ? WEXITSTATUS(st) : -1,
                                   lstat((cwd + "/hashtbl").c_str(), &sb) == 0 ? 1 : 0,
                                   lstat((cwd + "/hashtbl.tmp").c_str(), &sb) == 0 ? 1 : 0);
    int r = open(result_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (r < 0 || write(r, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  FullDiskResult res{};
  int table = 0, tmp = 0;
  std::istringstream(ReadFile(result_path)) >> res.status >> table >> tmp;
  res.table = table != 0;
  res.tmp = tmp != 0;
  res.errout = ReadFile(err_path);
  return res;
}

// A disk that fills up under the run: the run fails, and neither a partial table nor its
// temporary file is left.
TEST(IndexsmithProgram, FullDiskLeavesNoTable) {
  TempDir logs;
  RecordLogs(logs, 1, 60000);
  for (const auto& b : Builds()) {
    SCOPED_TRACE(b.name);
    TempDir cwd;
    std::vector<std::string> args = b.flags;
    args.push_back(logs.str());
    auto r = RunOnFullDisk(cwd.str(), args);
    if (!r) GTEST_SKIP() << "no permission to mount a small file system";
    EXPECT_EQ(r->status, 1);
    EXPECT_NE(r->errout.find("no space left on device"), std::string::npos) << r->errout;
    EXPECT_FALSE(r->table);
    EXPECT_FALSE(r->tmp);
  }
}

// The same through a file size limit, which needs no privilege: the append-only kind's writes
// fail part way.
TEST(IndexsmithProgram, FileSizeLimitLeavesNoTable) {
  TempDir logs, cwd, report;
  RecordLogs(logs, 1, 60000);
  std::string err_path = report / "err";
  (void)Program();
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    struct rlimit lim{256 * 1024, 256 * 1024};
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(e, 2);
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
    ExecProgram(cwd.str(), {"-f", "-k", "MemTbl", logs.str()});
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string errout = ReadFile(err_path);
  EXPECT_NE(errout.find("file too large"), std::string::npos) << errout;
  EXPECT_FALSE(fs::exists(cwd / "hashtbl"));
  EXPECT_FALSE(fs::exists(cwd / "hashtbl.tmp"));
}

// What a run finds under the temporary name: a file whose run died is removed, one that a
// live run holds and anything that is not a plain file are reported and left alone.
TEST(Indexsmith, LeftoverTemporaryFile) {
  TempDir logs;
  RecordLogs(logs, 1, 100);
  struct Case {
    std::string name;
    std::function<int(const std::string& tmp)> make;  // returns a descriptor to hold, or -1
    bool runs;
  };
  std::vector<Case> cases{
      {"dead run's file",
       [](const std::string& tmp) {
         std::ofstream(tmp) << "partial";
         return -1;
       },
       true},
      {"live run's file",
       [](const std::string& tmp) {
         int fd = open(tmp.c_str(), O_RDWR | O_CREAT, 0600);
         EXPECT_EQ(flock(fd, LOCK_EX), 0);
         return fd;
       },
       false},
      {"directory",
       [](const std::string& tmp) {
         fs::create_directory(tmp);
         return -1;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::string tmp = out / "hashtbl.tmp";
    int held = c.make(tmp);
    cmdRoot cmd;
    cmd.dir = logs.str();
    cmd.fast = true;
    cmd.table_path = out / "hashtbl";
    RunResult r = RunCmd(cmd);
    if (c.runs) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.errout, fmt::format("removed {} left by an earlier run\n", tmp));
      EXPECT_EQ(HashTblContents(cmd.table_path).size(), 100u);
      EXPECT_FALSE(fs::exists(tmp));
    } else {
      EXPECT_TRUE(r.err);
      EXPECT_EQ(r.errout, "");
      EXPECT_FALSE(fs::exists(cmd.table_path));
      EXPECT_TRUE(fs::exists(tmp));
    }
    if (held >= 0) close(held);
  }
}

// A log that shrinks (or a disk that fails) under the mapping: touching the lost pages raises
// SIGBUS, which must become the read error the read path gives, never a crash.
TEST(MappedLog, FaultsBecomeReadErrors) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer defers signal delivery, so the mapping guard cannot see the fault";
#endif
  TempDir logs;
  std::string path = logs / "log-0000000000000001";
  LogWriter w(1);
  Record r1 = w.Piece(Key(1), 4000);
  Record r2 = w.Piece(Key(2), 70000, HeaderOpts{.algorithm = 1});
  std::string want_hex = w.LastDigestHex();
  w.Write(path);
  int64_t size = static_cast<int64_t>(w.Size());
  auto hex = [](Digest& d) {
    std::string s;
    for (uint8_t c : d.Sum()) s += fmt::format("{:02x}", c);
    return s;
  };

  auto f = file::openFile(path);
  ASSERT_TRUE(f) << f.error().Text();
  f->Map();
  ASSERT_TRUE(f->Mapped(0, static_cast<size_t>(size)));
  EXPECT_FALSE(f->Mapped(1, static_cast<size_t>(size)));
  auto d = NewHashFromAlgorithm(1);
  ASSERT_TRUE(f->HashMapped(static_cast<int64_t>(r2.Offset), r2.Length - 512, *d));
  EXPECT_EQ(hex(*d), want_hex);
  std::array<std::byte, 64> got, want;
  r1.WriteTo(want);
  ASSERT_TRUE(f->CopyMapped(got, static_cast<int64_t>(r1.Offset + r1.Length)));
  EXPECT_EQ(got, want);

  // Cut into the second piece: its data faults, then the mapping is gone and the record at
  // the end reads as a short read.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(r2.Offset + 100)), 0);
  d = NewHashFromAlgorithm(1);
  EXPECT_FALSE(f->HashMapped(static_cast<int64_t>(r2.Offset), r2.Length - 512, *d));
  EXPECT_FALSE(f->Mapped(0, 1));
  Record rec;
  auto valid = f->Record(size - 64, rec);
  ASSERT_FALSE(valid);
  EXPECT_TRUE(errs::Is(valid.error(), errs::Eof())) << valid.error().Text();
  f->Close();

  // A cut inside the last page does not fault: the lost bytes read as zeros, which the size
  // check turns into the short read.
  w.Write(path);
  auto z = file::openFile(path);
  ASSERT_TRUE(z);
  z->Map();
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size - 30)), 0);
  ASSERT_TRUE(z->Record(size - 64, rec).has_value());
  EXPECT_FALSE(*z->Record(size - 64, rec));
  ASSERT_TRUE(z->Mapped(0, 1));
  EXPECT_TRUE(errs::Is(z->CheckMappedSize(), errs::Eof()));
  EXPECT_FALSE(z->Mapped(0, 1));
  z->Close();
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(r2.Offset + 100)), 0);

  // Each guarded access alone, on a fresh mapping of the now short file's old size.
  for (int which = 0; which < 3; which++) {
    auto g = file::openFile(path);
    ASSERT_TRUE(g);
    g->Map();
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    bool ok = true;
    if (which == 0) ok = g->CopyMapped(got, 0);
    if (which == 1) ok = g->TouchMapped(1, 300);
    if (which == 2) ok = g->Record(0, rec).has_value();
    EXPECT_FALSE(ok) << which;
    EXPECT_FALSE(g->Mapped(0, 1)) << which;
    g->Close();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(r2.Offset + 100)), 0);
  }
}

// A fault the guard does not cover still kills the process, through the handler that was
// there before (the sanitizers' or the default one).
TEST(MappedLogDeathTest, FaultsOutsideTheGuardStillKill) {
  TempDir logs;
  std::string path = logs / "log-0000000000000001";
  LogWriter w(1);
  w.Piece(Key(1), 20000);
  w.Write(path);
  auto kill = [&](bool inside) {
    int fd = ::open(path.c_str(), O_RDONLY);
    void* m = ::mmap(nullptr, w.Size(), PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED || ::ftruncate(::open(path.c_str(), O_RDWR), 0) != 0) _exit(3);
    struct Arg {
      const volatile char* p;
    } arg{static_cast<const volatile char*>(m)};
    // Prime the handler, then fault either outside any guard or inside one that covers
    // other bytes.
    char c;
    (void)GuardedCopy(&c, m, 1);
    if (inside) {
      (void)Guarded(
          &c, 1, [](void* a) { (void)static_cast<Arg*>(a)->p[8192]; }, &arg);
    } else {
      (void)arg.p[8192];
    }
    _exit(0);
  };
  EXPECT_DEATH(kill(false), "");
  w.Write(path);
  EXPECT_DEATH(kill(true), "");
}

TEST(Indexsmith, LogShrinksWhileChecked) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer defers signal delivery, so the mapping guard cannot see the fault";
#endif
  struct Case {
    std::string name;
    std::function<uint64_t(const Record&)> cut;  // the new size when the last piece is checked
    bool fails;
  };
  std::vector<Case> cases{
      {"to nothing", [](const Record&) { return 0; }, true},
      {"into the footer", [](const Record& r) { return r.Offset + r.Length - 100; }, true},
      {"into the data", [](const Record& r) { return r.Offset + 10; }, true},
      {"only the record", [](const Record& r) { return r.Offset + r.Length; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir logs, out;
    std::string a = logs / "log-0000000000000001", b = logs / "log-0000000000000002";
    LogWriter wa(1), wb(2);
    Record a1 = wa.Piece(Key(1), 3000);
    Record a2 = wa.Piece(Key(2), 300000, HeaderOpts{.algorithm = 1});
    wa.Write(a);
    Record b1 = wb.Piece(Key(3), 1000);
    wb.Write(b);
    cmdRoot cmd;
    cmd.dir = logs.str();
    cmd.slots = 14;
    cmd.table_path = out / "hashtbl";
    bool cut = false;
    cmd.before_check = [&](const std::string& path, const Record& r) {
      if (cut) return;
      cut = true;
      ASSERT_EQ(path, a);
      ASSERT_EQ(r, a2);
      ASSERT_EQ(::truncate(a.c_str(), static_cast<off_t>(c.cut(r))), 0);
    };
    RunResult r = RunCmd(cmd);
    EXPECT_EQ(r.errout, "");
    if (c.fails) {
      // As a failed read: the run ends there with the read's error.
      EXPECT_EQ(r.err.Text(), "EOF");
      EXPECT_EQ(r.out, fmt::format("Using logSlots=14\nProcessing {}...\n", a));
    } else {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.out, fmt::format("Using logSlots=14\nProcessing {}...\nProcessing {}...\n", a, b));
      auto got = HashTblContents(cmd.table_path);
      EXPECT_EQ(got, (std::map<hashstore::PieceID, Record>{{a1.Key, a1}, {a2.Key, a2}, {b1.Key, b1}}));
    }
  }
}

}  // namespace
}  // namespace smith
