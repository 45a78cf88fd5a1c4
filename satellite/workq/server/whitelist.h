// The certificate-authority allow-list for the peers that connect to the job queue server.
#pragma once

#include <string>

#include "common/peertls/tlsopts/tlsopts.h"
#include "platform/errs/errs.h"

namespace server {

// With `use` on, reads the allow-list (the file at `path`, or the built-in CA certificate when
// `path` is empty), stores it as opts.PeerCAWhitelist and adds its check to the server-side
// verification steps, so a peer whose CA no listed certificate signed is refused (with a list
// that holds no certificate, every peer). With `use` off it changes nothing. Called at start, before the options are shared.
errs::Error ApplyPeerCAWhitelist(bool use, const std::string& path, tlsopts::Options& opts);

}  // namespace server
