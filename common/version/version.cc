/*
 * Parses and orders semantic versions, and turns four stamp strings into one Info that is reported
 * as JSON, readable text, log fields, a pb::NodeVersion and metrics. Data flows from Build through
 * FromStamps to NewSemVer and ParseSemVer, which splits the text and hands each prerelease
 * identifier to NewPrereleaseVersion. Build does this once per process and aborts on a bad build
 * time or release stamp, while a bad version stamp costs a warning. The text outputs share LocalTm
 * for build times, so these appear in the local zone.
 */
#include "common/version/version.h"

#include <sys/utsname.h>
#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "platform/strfmt/strfmt.h"
#include <nlohmann/json.hpp>

namespace version {

const errs::Class kError("version");

namespace {

std::string Quote(std::string_view s) { return strfmt::Quote(s); }

bool AllDigits(std::string_view s) {
  // Without this, the empty middle part of "1..2" would pass as a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

errs::Result<uint64_t> ParseU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return errs::Unexpected(errs::Newf("parsing {}: value out of range", Quote(s)));
  if (ec != std::errc() || p != s.data() + s.size()) return errs::Unexpected(errs::Newf("parsing {}: invalid syntax", Quote(s)));
  return v;
}

// Yields one more piece than there are separators, empty ones included: "a..b" gives "a", "" and
// "b", and an empty string gives one empty piece. The views point into the text behind s, which
// must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::tm LocalTm(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero for negative values; floor instead.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// The part within the second, 0 to 999999999, counted up from the floored second that LocalTm
// uses. For -0.25 s the remainder -250000000 becomes 750000000, while LocalTm takes second -1: -1
// + 0.75 = -0.25.
int64_t Nanos(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t r = ns % 1000000000;
  return r < 0 ? r + 1000000000 : r;
}

std::string Offset(const std::tm& tm, bool colon) {
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that both divisions work on a positive number: -12600 gives
  // 12600 / 3600 = 3 and 210 % 60 = 30, thus -03:30.
  if (off < 0) off = -off;
  return colon ? fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60)
               : fmt::format("{}{:02}{:02}", sign, off / 3600, off / 60 % 60);
}

// Fraction of a second in Go's ".999999999" form: trailing zeros dropped, nothing when zero.
std::string Fraction(int64_t nanos) {
  // Handled apart, since stripping the zeros of ".000000000" would leave a lone dot. 120000000
  // gives ".12".
  if (nanos == 0) return "";
  std::string f = fmt::format(".{:09}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string RFC3339Nano(const std::optional<TimePoint>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  std::tm tm = LocalTm(*t);
  std::string zone = tm.tm_gmtoff == 0 ? "Z" : Offset(tm, true);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, Fraction(Nanos(*t)), zone);
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

PrereleaseVersion PrereleaseVersion::Text(std::string s) {
  PrereleaseVersion v;
  v.version_str_ = std::move(s);
  return v;
}

PrereleaseVersion PrereleaseVersion::Number(uint64_t n) {
  PrereleaseVersion v;
  v.version_num_ = n;
  v.is_num_ = true;
  return v;
}

int PrereleaseVersion::Compare(const PrereleaseVersion& o) const {
  // Numbers compare by value, so 2 sorts before 10, where text would put "10" first.
  if (is_num_ && o.is_num_) return version_num_ < o.version_num_ ? -1 : version_num_ > o.version_num_ ? 1 : 0;
  // A number sorts before a text identifier, as semantic versioning orders them.
  if (is_num_) return -1;
  if (o.is_num_) return 1;
  int c = version_str_.compare(o.version_str_);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string PrereleaseVersion::String() const { return is_num_ ? std::to_string(version_num_) : version_str_; }

errs::Result<PrereleaseVersion> NewPrereleaseVersion(std::string_view s) {
  if (s.empty()) return errs::Unexpected(errs::New("empty prerelease version"));
  if (AllDigits(s)) {
    // A leading zero is kept as text, so "01" prints back unchanged and compares as a string; "0"
    // itself is a number.
    if (s.size() > 1 && s[0] == '0') return PrereleaseVersion::Text(std::string(s));
    // Digits beyond the uint64_t range are an error here rather than falling back to text.
    auto n = ParseU64(s);
    if (!n) return errs::Unexpected(n.error());
    return PrereleaseVersion::Number(*n);
  }
  return PrereleaseVersion::Text(std::string(s));
}

// Accepts surrounding white space, one leading v, and one to three numeric components: "
// v1.2-rc.1+abc " gives 1 and 2, the prerelease identifiers rc and 1, and the build identifier
// abc. Errors come back without the version class, which NewSemVer adds.
errs::Result<SemVer> ParseSemVer(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (s.empty()) return errs::Unexpected(errs::New("empty version string"));

  SemVer v;
  // Build metadata is cut off before the search for a dash, because it may hold dashes itself:
  // "1.2.3+a-b" has no prerelease.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : Split(s.substr(plus + 1), '.')) v.Build.emplace_back(id);
    s = s.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    has_pre = true;
    if (pre.empty()) return errs::Unexpected(errs::New("empty prerelease version"));
    s = s.substr(0, dash);
  }

  std::vector<std::string_view> parts;
  for (int i = 0; i < 2; i++) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos) break;
    parts.push_back(s.substr(0, dot));
    s = s.substr(dot + 1);
  }
  parts.push_back(s);
  for (auto p : parts) {
    if (!AllDigits(p)) return errs::Unexpected(errs::Newf("invalid version component: {}", Quote(p)));
  }
  static constexpr const char* kNames[] = {"major", "minor", "patch"};
  uint64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < parts.size(); i++) {
    auto n = ParseU64(parts[i]);
    if (!n) return errs::Unexpected(errs::WithCause(fmt::format("invalid {} version: {}", kNames[i], n.error()), n.error()));
    *fields[i] = *n;
  }
  if (has_pre) {
    for (auto id : Split(pre, '.')) {
      auto p = NewPrereleaseVersion(id);
      if (!p) return errs::Unexpected(errs::WithCause(fmt::format("invalid prerelease version: {}", p.error()), p.error()));
      v.Pre.push_back(std::move(*p));
    }
  }
  return v;
}

errs::Result<SemVer> NewSemVer(std::string_view s) {
  auto v = ParseSemVer(s);
  if (!v) return errs::Unexpected(kError.Wrap(v.error()));
  return v;
}

// The first difference in major, minor, patch, then prerelease decides; Build is ignored, so
// 1.0.0+a and 1.0.0+b compare equal.
int SemVer::Compare(const SemVer& o) const {
  auto cmp = [](uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; };
  if (int c = cmp(Major, o.Major)) return c;
  if (int c = cmp(Minor, o.Minor)) return c;
  if (int c = cmp(Patch, o.Patch)) return c;
  if (Pre.empty() && o.Pre.empty()) return 0;
  // A release ranks above its own prereleases: 1.0.0-rc < 1.0.0.
  if (Pre.empty()) return 1;
  if (o.Pre.empty()) return -1;
  for (size_t i = 0; i < Pre.size() && i < o.Pre.size(); i++) {
    if (int c = Pre[i].Compare(o.Pre[i])) return c;
  }
  // When one list is a prefix of the other, the shorter is lower: 1.0.0-rc < 1.0.0-rc.1.
  return cmp(Pre.size(), o.Pre.size());
}

std::string SemVer::String() const {
  std::string s = fmt::format("{}.{}.{}", Major, Minor, Patch);
  for (size_t i = 0; i < Pre.size(); i++) s += (i == 0 ? "-" : ".") + Pre[i].String();
  for (size_t i = 0; i < Build.size(); i++) s += (i == 0 ? "+" : ".") + Build[i];
  return s;
}

errs::Error SemVer::UnmarshalText(std::string_view text) {
  // Parsed into a separate value first, so a failure leaves this one as it was.
  auto v = ParseSemVer(text);
  if (!v) return v.error();
  *this = std::move(*v);
  return {};
}

// Written by hand because the atomic checksum rules out a default copy. A new field has to be
// added here and in operator=, or copies lose it.
Info::Info(const Info& o)
    : Timestamp(o.Timestamp), CommitHash(o.CommitHash), Version(o.Version), Release(o.Release),
      Modified(o.Modified), record_vcs_time(o.record_vcs_time),
      commit_hash_crc_(o.commit_hash_crc_.load(std::memory_order_relaxed)) {}

Info& Info::operator=(const Info& o) {
  Timestamp = o.Timestamp;
  CommitHash = o.CommitHash;
  Version = o.Version;
  Release = o.Release;
  Modified = o.Modified;
  record_vcs_time = o.record_vcs_time;
  commit_hash_crc_.store(o.commit_hash_crc_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

bool Info::IsZero() const {
  return commit_hash_crc_.load(std::memory_order_relaxed) == 0 && !Timestamp && CommitHash.empty() &&
         Version.IsZero() && !Release && !Modified;
}

errs::Result<std::string> Info::Marshal() const {
  try {
    // Keys in the field order of Info; nlohmann's ordered_json keeps insertion order.
    nlohmann::ordered_json j;
    j["timestamp"] = RFC3339Nano(Timestamp);
    if (!CommitHash.empty()) j["commitHash"] = CommitHash;
    j["version"] = Version.String();
    if (Release) j["release"] = true;
    if (Modified) j["modified"] = true;
    // dump() throws on strings that are not valid UTF-8, which a commit hash could hold; the catch
    // turns that into an error of class version.
    return j.dump();
  } catch (const std::exception& e) {
    return errs::Unexpected(kError.New(e.what()));
  }
}

std::string Info::String() const {
  std::string s = Release ? "Release build\n" : "Development build\n";
  if (!Version.IsZero()) s += "Version: " + Version.VString() + "\n";
  if (Timestamp) {
    std::tm tm = LocalTm(*Timestamp);
    s += fmt::format("Build timestamp: {:02} {} {:02} {:02}:{:02} {}\n", tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_zone ? tm.tm_zone : "");
  }
  if (!CommitHash.empty()) s += "Git commit: " + CommitHash + "\n";
  if (Modified) s += "Modified (dirty): true\n";
  return s;
}

pb::NodeVersion Info::Proto() const {
  pb::NodeVersion v;
  v.Version = Version.VString();
  v.CommitHash = CommitHash;
  if (Timestamp) v.Timestamp = timeutil::Time::FromChrono(*Timestamp);
  v.Release = Release;
  return v;
}

Info::LogFields Info::Log() const {
  LogFields f;
  f.version = Version.String();
  f.commit_hash = CommitHash;
  if (Timestamp) {
    std::tm tm = LocalTm(*Timestamp);
    f.build_timestamp = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, Fraction(Nanos(*Timestamp)),
                                    Offset(tm, false), tm.tm_zone ? tm.tm_zone : "");
  } else {
    f.build_timestamp = "0001-01-01 00:00:00 +0000 UTC";
  }
  f.release_build = Release;
  f.modified = Modified;
  return f;
}

void Info::Stats(const std::function<void(std::string_view, std::string_view, double)>& cb) const {
  constexpr std::string_view kSeries = "version_info";
  cb(kSeries, "release", Release ? 1 : 0);
  if (Timestamp) {
    cb(kSeries, "timestamp",
       static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(Timestamp->time_since_epoch()).count()));
  }
  if (record_vcs_time) {
    cb(kSeries, "age_sec", std::chrono::duration<double>(std::chrono::system_clock::now() - *record_vcs_time).count());
  }
  // The checksum of CommitHash is computed on first use and cached, with 0 standing for not yet
  // computed; an empty hash has CRC 0 and is worked out again on each call. Relaxed order is
  // enough, as threads that race here store the same number. CommitHash must not change after the
  // first call, or the old checksum stays.
  uint32_t crc = commit_hash_crc_.load(std::memory_order_relaxed);
  if (crc == 0) {
    crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(CommitHash.data()),
                                      static_cast<uInt>(CommitHash.size())));
    commit_hash_crc_.store(crc, std::memory_order_relaxed);
  }
  cb(kSeries, "commit", crc);
  cb(kSeries, "major", static_cast<double>(Version.Major));
  cb(kSeries, "minor", static_cast<double>(Version.Minor));
  cb(kSeries, "patch", static_cast<double>(Version.Patch));
  struct utsname u{};
  std::string os = "unknown", arch = "unknown";
  if (uname(&u) == 0) {
    os = u.sysname;
    arch = u.machine;
  }
  for (auto& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (arch == "x86_64") arch = "amd64";
  if (arch == "aarch64") arch = "arm64";
  // The names travel in the field, with 1 as the value: os_linux, arch_amd64.
  cb(kSeries, "os_" + os, 1);
  cb(kSeries, "arch_" + arch, 1);
}

// An empty stamp leaves its field at the default. A bad build time or release stamp fails the
// whole call; a bad version goes to warn, if one is given, and the other fields are still filled
// in.
errs::Result<Info> FromStamps(const Stamps& st, const std::function<void(std::string_view)>& warn) {
  Info info;
  if (!st.build_time.empty()) {
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(st.build_time.data(), st.build_time.data() + st.build_time.size(), secs);
    if (ec != std::errc() || p != st.build_time.data() + st.build_time.size()) {
      return errs::Unexpected(errs::Newf("invalid build time stamp {}", Quote(st.build_time)));
    }
    info.Timestamp = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(secs));
  }
  if (!st.commit_hash.empty()) {
    info.CommitHash = st.commit_hash;
    // The marker may stand anywhere in the stamp and stays in CommitHash: "ab12-dirty" is kept
    // whole and sets Modified.
    if (st.commit_hash.find("dirty") != std::string::npos) info.Modified = true;
  }
  if (!st.version.empty()) {
    auto v = NewSemVer(st.version);
    if (v) {
      info.Version = std::move(*v);
    } else {
      if (warn) warn(fmt::format("failed to parse build version {}: {}\n", Quote(st.version), v.error()));
      info.Release = false;
    }
  }
  if (!st.release.empty()) {
    // Exact spellings: "tRUE" or "yes" is an error, not false.
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    bool found = false;
    for (auto t : kTrue) {
      if (st.release == t) info.Release = found = true;
    }
    for (auto f : kFalse) {
      if (st.release == f) {
        info.Release = false;
        found = true;
      }
    }
    if (!found) return errs::Unexpected(errs::Newf("invalid release stamp {}", Quote(st.release)));
  }
  return info;
}

const Info& Build() {
  // The static is initialised by the first call, once even with concurrent callers, and later
  // calls return the same object.
  static const Info info = [] {
    // A null symbol address and a null string behind it both count as an empty stamp.
    auto get = [](const char* const* sym) -> std::string { return sym != nullptr && *sym != nullptr ? *sym : ""; };
    Stamps st{get(&quarn_stamp_build_time), get(&quarn_stamp_commit_hash), get(&quarn_stamp_version),
              get(&quarn_stamp_release)};
    auto r = FromStamps(st, [](std::string_view msg) { std::fwrite(msg.data(), 1, msg.size(), stderr); });
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      std::abort();
    }
    return *r;
  }();
  return info;
}

}  // namespace version
