// TLS options: a node's identity, its revocation database and the "tls.*" settings turned into
// the node's TLS certificate, the peer-verification steps for dialled and accepted peers, and
// the TLS configurations that run those steps during every handshake in place of the TLS
// library's own verification.
//
// Options are built once at start and then only read; every handshake reads the steps and the
// certificate at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cfgstruct/cfgstruct.h"
#include "common/identity/identity.h"
#include "common/peertls/extensions/extensions.h"
#include "common/peertls/peertls.h"
#include "platform/tls/tls.h"

namespace tlsopts {

extern const errs::Class kError;  // "tlsopts"

// The "tls.*" settings.
struct Config {
  std::string RevocationDBURL = "bolt://$CONFDIR/revocations.db";
  std::string PeerCAWhitelistPath;
  bool UsePeerCAWhitelist = true;
  std::string PeerIDVersions = "latest";
  extensions::Config Extensions;

  void Describe(cfgstruct::Fields& f);
};

// Peer-verification steps: `client` runs on the chains of nodes this node dials, `server` on
// the chains of nodes that dial it. Empty steps are dropped when added.
class VerificationFuncs {
 public:
  void ClientAdd(std::vector<peertls::PeerCertVerificationFunc> fns);
  void ServerAdd(std::vector<peertls::PeerCertVerificationFunc> fns);
  void Add(std::vector<peertls::PeerCertVerificationFunc> fns);
  const std::vector<peertls::PeerCertVerificationFunc>& Client() const { return client_; }
  const std::vector<peertls::PeerCertVerificationFunc>& Server() const { return server_; }

 private:
  std::vector<peertls::PeerCertVerificationFunc> client_;
  std::vector<peertls::PeerCertVerificationFunc> server_;
};

// Dotted extension identifier -> the extension found in a chain (a later certificate's wins).
using ExtensionMap = std::map<std::string, pkcrypto::Extension, std::less<>>;

ExtensionMap NewExtensionsMap(std::span<const pkcrypto::Certificate> chain);
// Runs the handlers of every extension present; the first failure in class "tlsopts".
errs::Error HandleExtensions(const ExtensionMap& extensions, const extensions::HandlerFuncMap& handlers,
                             const peertls::ParsedChains& chains);

struct Options {
  tlsopts::Config Config;
  identity::FullIdentity Ident;
  std::shared_ptr<extensions::RevocationDB> RevDB;
  std::optional<std::vector<pkcrypto::Certificate>> PeerCAWhitelist;  // nullopt: allow-list off
  tlsopts::VerificationFuncs VerificationFuncs;
  peertls::TLSCertificate Cert;

  // Stores the revocation a chain carries; runs after every other step (the allow-list one
  // included), so only chains that passed everything can add to the database. Empty when
  // revocations are off.
  peertls::PeerCertVerificationFunc RevocationUpdate;

  // A new server configuration: TLS 1.2 or later, a client certificate required and checked by
  // VerifyPeerCertChains, the `server` steps and RevocationUpdate; session tickets and the
  // session cache off, so every handshake runs the verification.
  errs::Result<std::shared_ptr<tls::Config>> ServerTLSConfig() const;
  // A new client configuration with the `client` steps; with an expected ID, a server whose
  // node ID differs is refused with "peer ID did not match requested ID".
  errs::Result<std::shared_ptr<tls::Config>> ClientTLSConfig(std::optional<quarn::NodeID> expected_id) const;

  // The certificate in the TLS layer's form.
  tls::Certificate TLSCertificate() const;
};

errs::Result<std::shared_ptr<Options>> NewOptions(identity::FullIdentity ident, tlsopts::Config config,
                                                  std::shared_ptr<extensions::RevocationDB> revdb);

// The built-in peer CA allow-list (one self-signed P-256 CA certificate in PEM).
std::string_view DefaultPeerCAWhitelist();

// The allow-list in PEM: the file at `path`, or the built-in one when `path` is empty. A file
// that cannot be read gives "unable to find whitelist file <path>: <cause>" (no class).
errs::Result<std::string> ReadPeerCAWhitelist(const std::string& path);

}  // namespace tlsopts
