#include "satellite/workq/server/whitelist.h"

#include "common/peertls/peertls.h"
#include "common/pkcrypto/pkcrypto.h"

namespace server {

errs::Error ApplyPeerCAWhitelist(bool use, const std::string& path, tlsopts::Options& opts) {
  if (!use) return {};
  auto pem = tlsopts::ReadPeerCAWhitelist(path);
  if (!pem) return pem.error();
  auto cas = pkcrypto::CertsFromPEM(*pem);
  if (!cas) {
    opts.PeerCAWhitelist = std::vector<pkcrypto::Certificate>{};
    return cas.error();
  }
  opts.PeerCAWhitelist = std::move(*cas);
  // Also for an empty list, which then refuses every peer: a file without certificates must
  // not switch the check off.
  opts.VerificationFuncs.ServerAdd({peertls::VerifyCAWhitelist(opts.PeerCAWhitelist)});
  return {};
}

}  // namespace server
