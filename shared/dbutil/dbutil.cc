#include "shared/dbutil/dbutil.h"

#include "platform/cli/cli.h"
#include "platform/timeutil/timeutil.h"

namespace dbutil {
namespace {

struct Flags {
  int max_idle_conns = 1;
  int max_open_conns = 5;
  timeutil::Duration conn_max_lifetime = 30 * timeutil::kMinute;
};

Flags& PoolFlagStorage() {
  static Flags flags;
  return flags;
}

// Registered when the program starts, so the server's command line accepts them.
const bool registered = [] {
  Flags& f = PoolFlagStorage();
  cli::FlagSet& fs = cli::CommandLine();
  fs.IntVar(&f.max_idle_conns, "db.max_idle_conns", 1,
            "Maximum Amount of Idle Database connections, -1 means the stdlib default");
  fs.IntVar(&f.max_open_conns, "db.max_open_conns", 5,
            "Maximum Amount of Open Database connections, -1 means the stdlib default");
  fs.DurationVar(&f.conn_max_lifetime, "db.conn_max_lifetime", 30 * timeutil::kMinute,
                 "Maximum Database Connection Lifetime, -1ns means the stdlib default");
  return true;
}();

}  // namespace

const PoolFlags& RegisteredPoolFlags() {
  static PoolFlags out;
  (void)registered;
  const Flags& f = PoolFlagStorage();
  out = PoolFlags{f.max_idle_conns, f.max_open_conns, f.conn_max_lifetime.count()};
  return out;
}

Implementation ImplementationForScheme(std::string_view scheme) {
  if (scheme == "pgx" || scheme == "postgres" || scheme == "postgresql") return Implementation::Postgres;
  if (scheme == "cockroach") return Implementation::Cockroach;
  if (scheme == "bolt") return Implementation::Bolt;
  if (scheme == "redis") return Implementation::Redis;
  if (scheme == "sqlite" || scheme == "sqlite3") return Implementation::SQLite3;
  if (scheme == "tidb") return Implementation::TiDB;
  return Implementation::Unknown;
}

errs::Result<ConnStr> SplitConnStr(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return errs::Unexpected(errs::Newf("could not parse DB URL {}", RedactURL(url)));
  std::string scheme(url.substr(0, sep));
  std::string after(url.substr(sep + 3));
  Implementation impl = ImplementationForScheme(scheme);
  switch (impl) {
    case Implementation::Postgres:
      return ConnStr{"pgx", std::string(url), impl};
    case Implementation::Cockroach:
      return ConnStr{"pgxcockroach", std::string(url), impl};
    case Implementation::Bolt:
      return ConnStr{"bolt", after, impl};
    case Implementation::Redis:
      return ConnStr{"redis", after, impl};
    case Implementation::TiDB:
      return ConnStr{"tidb", std::string(url), impl};
    case Implementation::SQLite3:
    case Implementation::Unknown:
      break;
  }
  return ConnStr{scheme, after, impl};
}

std::string RedactURL(std::string_view url) {
  constexpr std::string_view kMask = "xxxxx";
  std::string out(url);
  // user:password@ in the authority.
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?#", start);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, kMask);
    }
  }
  // password=... in the query.
  size_t q = out.find('?');
  while (q != std::string::npos && q < out.size()) {
    size_t key = q + 1;
    size_t amp = out.find('&', key);
    size_t end = amp == std::string::npos ? out.size() : amp;
    if (size_t hash = out.find('#', key); hash != std::string::npos && hash < end) end = hash;
    std::string_view pair(out.data() + key, end - key);
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    if (eq != std::string_view::npos && (k == "password" || k == "pass" || k == "pwd")) {
      out.replace(key + eq + 1, end - key - eq - 1, kMask);
      end = key + eq + 1 + kMask.size();
    }
    q = end < out.size() && out[end] == '&' ? end : std::string::npos;
  }
  return out;
}

}  // namespace dbutil
