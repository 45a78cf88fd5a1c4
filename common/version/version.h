// Semantic versions and the build information of the running program.
//
// The process-wide build information (Build()) is filled once, on first use, from the four
// link-time stamps a program may define (see Stamps), and is read-only afterwards apart from the
// CRC cache, which is an atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pb/pb.pb.h"
#include "platform/errs/errs.h"

namespace version {

extern const errs::Class kError;  // "version"

// One identifier of a version's prerelease part.
class PrereleaseVersion {
 public:
  PrereleaseVersion() = default;
  static PrereleaseVersion Text(std::string s);
  static PrereleaseVersion Number(uint64_t n);

  int Compare(const PrereleaseVersion& other) const;
  bool IsNumeric() const { return is_num_; }
  std::string String() const;

 private:
  std::string version_str_;
  uint64_t version_num_ = 0;
  bool is_num_ = false;
};

errs::Result<PrereleaseVersion> NewPrereleaseVersion(std::string_view s);

struct SemVer {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::vector<PrereleaseVersion> Pre;
  std::vector<std::string> Build;  // kept, never compared

  int Compare(const SemVer& other) const;
  bool Equal(const SemVer& o) const { return Compare(o) == 0; }
  bool EQ(const SemVer& o) const { return Equal(o); }
  bool Less(const SemVer& o) const { return Compare(o) < 0; }
  bool LT(const SemVer& o) const { return Less(o); }
  bool LessOrEqual(const SemVer& o) const { return Compare(o) <= 0; }
  bool LE(const SemVer& o) const { return LessOrEqual(o); }
  bool Greater(const SemVer& o) const { return Compare(o) > 0; }
  bool GT(const SemVer& o) const { return Greater(o); }
  bool GreaterOrEqual(const SemVer& o) const { return Compare(o) >= 0; }
  bool GE(const SemVer& o) const { return GreaterOrEqual(o); }
  bool IsZero() const { return Major == 0 && Minor == 0 && Patch == 0 && Pre.empty() && Build.empty(); }

  std::string String() const;
  std::string VString() const { return "v" + String(); }
  std::string MarshalText() const { return String(); }
  // Replaces the value only when the text parses.
  errs::Error UnmarshalText(std::string_view text);
};

errs::Result<SemVer> ParseSemVer(std::string_view s);
// ParseSemVer with failures in class "version".
errs::Result<SemVer> NewSemVer(std::string_view s);

using TimePoint = std::chrono::system_clock::time_point;

// Build information of a program.
struct Info {
  Info() = default;
  Info(const Info& o);
  Info& operator=(const Info& o);

  std::optional<TimePoint> Timestamp;
  std::string CommitHash;
  SemVer Version;
  bool Release = false;
  bool Modified = false;

  bool IsZero() const;
  // JSON: "timestamp", "commitHash" (omitted when empty), "version", "release" and "modified"
  // (omitted when false).
  errs::Result<std::string> Marshal() const;
  // Version "v" + version text, commit hash, timestamp (zero when unset) and release flag.
  pb::NodeVersion Proto() const;
  // "Release build"/"Development build", then version, timestamp, commit and dirty lines.
  std::string String() const;
  // The fields of the "Version info" log entry, in order: "version", "commit_hash",
  // "build_timestamp" (texts), "release_build", "modified" (truth values).
  struct LogFields {
    std::string version, commit_hash, build_timestamp;
    bool release_build = false, modified = false;
  };
  LogFields Log() const;
  // Reports the series "version_info": release, timestamp, age_sec, commit, major, minor, patch,
  // os_<name>, arch_<name>.
  void Stats(const std::function<void(std::string_view series, std::string_view field, double value)>& cb) const;

  // Set only from a toolchain build record, which C++ builds do not carry; used by "age_sec".
  std::optional<TimePoint> record_vcs_time;

 private:
  mutable std::atomic<uint32_t> commit_hash_crc_{0};
};

// The link-time stamps. A program sets them by defining the weak symbols below (in one .cc of
// the program, e.g. from compile definitions of its build); unset stamps read as empty.
struct Stamps {
  std::string build_time;  // decimal Unix seconds
  std::string commit_hash;
  std::string version;  // semantic version without leading "v"
  std::string release;  // "true" or "false"
};

// Fills build information from stamps. Malformed build time or release flag fail (they come
// from the build, not from users); a version that does not parse is reported on `warn` and
// leaves Release false unless the release stamp says otherwise.
errs::Result<Info> FromStamps(const Stamps& stamps, const std::function<void(std::string_view)>& warn);

// The process-wide build information; aborts the program on malformed stamps.
const Info& Build();

}  // namespace version

// Weak link-time stamps; a program may define any of them.
extern "C" {
extern const char* const quarn_stamp_build_time __attribute__((weak));
extern const char* const quarn_stamp_commit_hash __attribute__((weak));
extern const char* const quarn_stamp_version __attribute__((weak));
extern const char* const quarn_stamp_release __attribute__((weak));
}
