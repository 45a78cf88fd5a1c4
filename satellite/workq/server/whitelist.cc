#include "satellite/workq/server/whitelist.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/peertls/peertls.h"
#include "common/pkcrypto/pkcrypto.h"

namespace server {
namespace {

errs::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::Unexpected(errs::Newf("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return errs::Unexpected(errs::Newf("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

errs::Error ApplyPeerCAWhitelist(bool use, const std::string& path, tlsopts::Options& opts) {
  if (!use) return {};
  std::string pem;
  if (path.empty()) {
    pem = std::string(tlsopts::DefaultPeerCAWhitelist());
  } else {
    auto data = ReadWhole(path);
    if (!data) return errs::Wrapf(data.error(), "unable to find whitelist file {}", path);
    pem = std::move(*data);
  }
  auto cas = pkcrypto::CertsFromPEM(pem);
  if (!cas) {
    opts.PeerCAWhitelist = std::vector<pkcrypto::Certificate>{};
    return cas.error();
  }
  opts.PeerCAWhitelist = std::move(*cas);
  if (!opts.PeerCAWhitelist->empty()) {
    opts.VerificationFuncs.ServerAdd({peertls::VerifyCAWhitelist(opts.PeerCAWhitelist)});
  }
  return {};
}

}  // namespace server
