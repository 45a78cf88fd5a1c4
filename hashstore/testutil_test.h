// Helpers shared by the hashstore tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "hashstore/file.h"
#include "hashstore/record.h"

namespace hashstore::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hashstore-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::shared_ptr<File> OpenRW(const std::string& path) {
  auto f = File::Open(path, O_RDWR | O_CREAT, 0600);
  EXPECT_TRUE(f) << f.error().Text();
  return *f;
}

// Swaps f's descriptor for a read-only one on the same file, so that its next writes fail with
// "bad file descriptor". False when the swap itself failed.
inline bool MakeReadOnly(File& f, const std::string& path) {
  int ro = ::open(path.c_str(), O_RDONLY);
  if (ro < 0) return false;
  const bool ok = ::dup2(ro, f.Fd()) >= 0;
  ::close(ro);
  return ok;
}

inline PieceID KeyOf(uint64_t n, uint8_t fill = 0) {
  PieceID k;
  k.fill(fill);
  for (int i = 0; i < 8; i++) k[i] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  return k;
}

inline Record MakeRecord(const PieceID& key, uint64_t offset, uint64_t log, uint32_t length = 1024,
                         uint32_t expires = 0) {
  Record r;
  r.Key = key;
  r.Offset = offset;
  r.Log = log;
  r.Length = length;
  r.Created = 19000;
  r.Expires.value = expires;
  return r;
}

}  // namespace hashstore::testing
