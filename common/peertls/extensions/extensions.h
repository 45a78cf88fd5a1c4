// Certificate-extension handlers of peer verification: factories that, given the extension
// options, make a handler for one extension identifier; the handlers of this package (the
// allow-list-signed leaf, the revocation checker and updater, the identity version); and the
// revocation database interface the revocation handlers reach.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/peertls/extensions/revocation.h"
#include "common/peertls/peertls.h"
#include "platform/context/context.h"

namespace cfgstruct {
class Fields;
}  // namespace cfgstruct

namespace extensions {

inline constexpr std::string_view kSignedLeafExtensionOID = "2.999.1.1";
inline constexpr std::string_view kRevocationExtensionOID = "2.999.1.2";
inline constexpr std::string_view kIDVersionExtensionOID = "2.999.2.1";

extern const errs::Class kErrExtension;  // "extension"

// "extension: leaf not signed by any CA in the whitelist"
errs::Error ErrVerifyCASignedLeaf();
// "revocation processing: a certificate in the chain is revoked"
errs::Error ErrRevokedCert();
// "extension: revocation timestamp is older than last known revocation"
errs::Error ErrRevocationTimestamp();

// The revocation database as the handlers use it; implementations are thread-safe.
class RevocationDB {
 public:
  virtual ~RevocationDB() = default;
  // The newest revocation stored for the chain's CA, or nullopt.
  virtual errs::Result<std::optional<Revocation>> Get(const context::Context& ctx, const peertls::Chain& chain) = 0;
  virtual errs::Result<std::vector<Revocation>> List(const context::Context& ctx) = 0;
  // Stores the revocation the extension carries when it is signed by the chain's CA and newer.
  virtual errs::Error Put(const context::Context& ctx, const peertls::Chain& chain, const pkcrypto::Extension& ext) = 0;
};

// The "tls.extensions.*" settings.
struct Config {
  bool Revocation = true;
  bool WhitelistSignedLeaf = false;

  // Defined with the "tls.*" settings of package tlsopts, which bind it.
  void Describe(cfgstruct::Fields& f);
};

struct Options {
  std::optional<std::vector<pkcrypto::Certificate>> PeerCAWhitelist;  // nullopt: no allow-list
  std::shared_ptr<extensions::RevocationDB> RevocationDB;
  std::string PeerIDVersions;
};

using HandlerFunc = std::function<errs::Error(const pkcrypto::Extension& ext, const peertls::ParsedChains& chains)>;
using HandlerFactoryFunc = std::function<HandlerFunc(const Options& options)>;

class HandlerFactory {
 public:
  HandlerFactory(std::string id, HandlerFactoryFunc factory) : id_(std::move(id)), factory_(std::move(factory)) {}
  const std::string& ID() const { return id_; }
  HandlerFunc NewHandlerFunc(const Options& options) const { return factory_(options); }

 private:
  std::string id_;
  HandlerFactoryFunc factory_;
};

// Extension identifier (dotted) -> its handlers, in the order of their factories.
using HandlerFuncMap = std::map<std::string, std::vector<HandlerFunc>, std::less<>>;

class HandlerFactories {
 public:
  HandlerFactories() = default;
  HandlerFactories(std::initializer_list<HandlerFactory> f) : factories_(f) {}

  void Register(std::initializer_list<HandlerFactory> factories) {
    factories_.insert(factories_.end(), factories.begin(), factories.end());
  }
  void Register(const HandlerFactory& factory) { factories_.push_back(factory); }
  HandlerFuncMap WithOptions(const Options& options) const;
  const std::vector<HandlerFactory>& List() const { return factories_; }
  bool empty() const { return factories_.empty(); }

 private:
  std::vector<HandlerFactory> factories_;
};

// The factories every set of TLS options starts from: the identity-version handler. Built once,
// read without locks afterwards.
const HandlerFactories& BaseHandlerFactories();

// The handler factories of this package.
const HandlerFactory& CAWhitelistSignedLeafHandler();  // 2.999.1.1
const HandlerFactory& RevocationCheckHandler();        // 2.999.1.2
const HandlerFactory& RevocationUpdateHandler();       // 2.999.1.2
const HandlerFactory& IDVersionHandler();              // 2.999.2.1

// The revocation check itself: refuses the chain when the stored revocation of its CA names
// the CA's or the leaf's key. Runs also for chains that carry no revocation.
errs::Error CheckRevocation(RevocationDB& db, const peertls::Chain& chain);

}  // namespace extensions
