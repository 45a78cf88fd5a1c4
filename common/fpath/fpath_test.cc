/*
 * Tests path cleaning, the data directory chosen from the environment, and the write probe on real
 * temporary directories. EnvVar objects set the variables for one scope and restore them at its
 * end, so cases do not affect one another. The probe tests count directory entries to show that
 * nothing is left behind, and they delete what they made themselves.
 */
#include "common/fpath/fpath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace fpath {
namespace {

// Sets or clears an environment variable for one test and puts it back afterwards.
class EnvVar {
 public:
  // A null value unsets the variable, which is a different case from setting it to "".
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a bare pointer until the destructor runs, so the name must outlive the object; the
  // tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

std::string TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/fpath-test-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? d : "";
}

// Leaves out "." and "..", so an empty directory counts as 0.
int CountEntries(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
  }
  ::closedir(d);
  return n;
}

TEST(ApplicationDir, Environment) {
  {
    EnvVar xdg("XDG_DATA_HOME", "");
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(ApplicationDir({"Quarn", "WorkQ"}), "/home/u/.local/share/quarn/workq");
  }
  {
    // The doubled and trailing slashes show that the base itself gets cleaned too.
    EnvVar xdg("XDG_DATA_HOME", "/data//x/");
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(ApplicationDir({"Quarn", "Identity", "WORKQ"}), "/data/x/quarn/identity/workq");
  }
  {
    // With no base at all, the names alone form a relative path.
    EnvVar xdg("XDG_DATA_HOME", nullptr);
    EnvVar home("HOME", nullptr);
    EXPECT_EQ(ApplicationDir({"Quarn", "WorkQ"}), "quarn/workq");
  }
}

TEST(Clean, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"}, {"/..", "/"}, {"../a", "../a"}, {"a/../..", ".."},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Clean(in), out) << in;
}

TEST(IsWritable, Directory) {
  const std::string dir = TempDir();
  auto ok = IsWritable(dir);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_TRUE(*ok);
  EXPECT_EQ(CountEntries(dir), 0);  // the probe is gone

  // A planted ".perm" (file or symbolic link) is neither truncated nor followed.
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "keep me";
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/.perm").c_str()), 0);
  EXPECT_TRUE(*IsWritable(dir));
  std::ifstream in(victim);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  // The two entries are the victim and the planted link, so this probe also removed its file.
  EXPECT_EQ(CountEntries(dir), 2);
  std::remove((dir + "/.perm").c_str());
  std::remove(victim.c_str());
  ::rmdir(dir.c_str());
}

TEST(IsWritable, Failures) {
  const std::string dir = TempDir();
  const std::string file = dir + "/file";
  std::ofstream(file) << "x";
  auto not_dir = IsWritable(file);
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().Text(), "path " + file + " is not a directory");

  auto missing = IsWritable(dir + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos);

  const std::string ro = dir + "/ro";
  // Mode 0500 lacks the owner's write bit, so the call fails before any probe. That holds even
  // when the tests run as root, who could create a file there regardless.
  ASSERT_EQ(::mkdir(ro.c_str(), 0500), 0);
  auto no_bit = IsWritable(ro);
  ASSERT_FALSE(no_bit.has_value());
  EXPECT_EQ(no_bit.error().Text(), "write permission bit is not set on this file for user");
  ::rmdir(ro.c_str());
  std::remove(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace fpath
