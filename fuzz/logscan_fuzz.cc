// The backward log scan and the table header reader on arbitrary file contents: no read past a
// buffer, no wrap-around, no hang. The input is one log file (and, separately, a table file).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/indexsmith/smith/smith.h"
#include "hashstore/hashtbl.h"
#include "hashstore/memtbl.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "logscan-fuzz-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  return dir;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  std::string log = Dir() + "/log-0000000000000001";
  Write(log, data, size);
  smith::cmdRoot cmd;
  cmd.out = devnull;
  cmd.err = devnull;
  uint64_t n = 0;
  (void)cmd.iterateRecords(context::Background(), log, false, [&](const hashstore::Record&) -> errs::Error {
    n++;
    return {};
  });

  // The same bytes as a table file of either kind (a copy each time: opening may cut it).
  for (int kind = 0; kind < 2; kind++) {
    std::string tbl = Dir() + "/tbl";
    Write(tbl, data, size);
    auto fh = hashstore::File::Open(tbl, O_RDWR);
    if (!fh) continue;
    if (kind == 0) {
      if (auto t = hashstore::OpenHashTbl(context::Background(), *fh, false, false)) (void)t->first->Close();
    } else {
      if (auto t = hashstore::OpenMemTbl(context::Background(), *fh, false, false)) (void)t->first->Close();
    }
  }
  return 0;
}
