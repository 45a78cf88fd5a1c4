/*
 * Turns configuration, a node identity and a revocation database into TLS settings whose peer
 * checks are made by this system's own steps. NewOptions reads the CA allow-list, builds the
 * extension handlers and collects separate step lists for the client and server roles.
 * ServerTLSConfig and ClientTLSConfig then put the signature check in front of their list and the
 * storing of revocations behind it. That order matters: a step that fails keeps the later ones
 * from running, so a revocation is stored only for a chain that passed the rest.
 */
#include "common/peertls/tlsopts/tlsopts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/metrics/metrics.h"

namespace tlsopts {

const errs::Class kError("tlsopts");

namespace {

// The built-in peer CA allow-list: a placeholder CA whose key was discarded, so with the
// allow-list on and no path configured no peer passes until a deployment names its own CA.
constexpr std::string_view kDefaultWhitelist =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBpzCCAU2gAwIBAgIUATcjqIdu/5EfA6lf+ryyvP2DJoIwCgYIKoZIzj0EAwIw\n"
    "KDEOMAwGA1UECgwFcXVhcm4xFjAUBgNVBAMMDXF1YXJuIHBlZXIgQ0EwIBcNMjYx\n"
    "MjI3MTM0OTI5WhgPMjEyNjEyMDMxMzQ5MjlaMCgxDjAMBgNVBAoMBXF1YXJuMRYw\n"
    "FAYDVQQDDA1xdWFybiBwZWVyIENBMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n"
    "tAM8CqxZGlov4YqyQHR47JZjHvuoAeC0QmGYKQI9tVxxf+EB86+3VTNhKFahKzlO\n"
    "U2pip8hY41WCaD+IyCqH5aNTMFEwHQYDVR0OBBYEFKdVctu/OlrnRrGZOS6DFyNh\n"
    "pjwvMB8GA1UdIwQYMBaAFKdVctu/OlrnRrGZOS6DFyNhpjwvMA8GA1UdEwEB/wQF\n"
    "MAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhAKkFlsbKD5vfaeQ1CVBgI37SwRryZNui\n"
    "Qvz2zBpTsolgAiAkxB5VzHugVBqPs3Eag0GlwjzzhMuo0juQPHcZ2ZNTbw==\n"
    "-----END CERTIFICATE-----\n";

// The local static looks the scope up once and is ready whenever the first caller arrives,
// whatever the order of static initialisation.
[[maybe_unused]] metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("common/peertls/tlsopts");
  return scope;
}
// Calls Mon() while the program's statics are set up, so the scope is looked up even if no
// handshake ever runs.
[[maybe_unused]] const bool scope_created = (Mon(), true);

errs::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::Unexpected(errs::Newf("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; this is not a failure, so it tries
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause of the failed read is saved first.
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

// Keeps the order given and drops empty functions, so a caller can add the result of
// VerifyCAWhitelist without testing it.
void AppendSteps(std::vector<peertls::PeerCertVerificationFunc>& list, std::vector<peertls::PeerCertVerificationFunc> fns) {
  for (auto& f : fns) {
    if (f) list.push_back(std::move(f));
  }
}

}  // namespace

std::string_view DefaultPeerCAWhitelist() { return kDefaultWhitelist; }

// An empty path selects the built-in list. The text is returned unparsed, so a file with bad PEM
// is noticed only when NewOptions parses it.
errs::Result<std::string> ReadPeerCAWhitelist(const std::string& path) {
  if (path.empty()) return std::string(kDefaultWhitelist);
  auto data = ReadFile(path);
  if (!data) return errs::Unexpected(errs::Wrapf(data.error(), "unable to find whitelist file {}", path));
  return data;
}

}  // namespace tlsopts

namespace extensions {

void Config::Describe(cfgstruct::Fields& f) {
  f.Field("Revocation", Revocation,
          {.help = "if true, client leaves may contain the most recent certificate revocation for the current certificate",
           .def = "true"});
  f.Field("WhitelistSignedLeaf", WhitelistSignedLeaf,
          {.help = "if true, client leaves must contain a valid \"signed certificate extension\" (NB: verified against "
                   "certs in the peer ca whitelist; i.e. if true, a whitelist must be provided)",
           .def = "false"});
}

}  // namespace extensions

namespace tlsopts {

void Config::Describe(cfgstruct::Fields& f) {
  f.Field("RevocationDBURL", RevocationDBURL,
          {.help = "url for revocation database (e.g. bolt://some.db OR redis://127.0.0.1:6378?db=2&password=kmr947)",
           .def = "bolt://$CONFDIR/revocations.db"});
  f.Field("PeerCAWhitelistPath", PeerCAWhitelistPath,
          {.help = "path to the CA cert whitelist (peer identities must be signed by one these to be verified). this "
                   "will override the default peer whitelist"});
  // When this is on and PeerCAWhitelistPath is empty, the built-in list applies.
  f.Field("UsePeerCAWhitelist", UsePeerCAWhitelist,
          {.help = "if true, uses peer ca whitelist checking", .release_default = "true", .dev_default = "false"});
  f.Field("PeerIDVersions", PeerIDVersions,
          {.help = "identity version(s) the server will be allowed to talk to", .def = "latest"});
  f.Field("Extensions", Extensions);
}

void VerificationFuncs::ClientAdd(std::vector<peertls::PeerCertVerificationFunc> fns) { AppendSteps(client_, std::move(fns)); }
void VerificationFuncs::ServerAdd(std::vector<peertls::PeerCertVerificationFunc> fns) { AppendSteps(server_, std::move(fns)); }
void VerificationFuncs::Add(std::vector<peertls::PeerCertVerificationFunc> fns) {
  // The first call gets a copy and only the second may take the original; moving earlier would
  // leave the server list without its steps.
  ClientAdd(fns);
  ServerAdd(std::move(fns));
}

ExtensionMap NewExtensionsMap(std::span<const pkcrypto::Certificate> chain) {
  ExtensionMap map;
  for (const auto& cert : chain) {
    // An id that occurs in several certificates keeps the last one seen. Chains start at the leaf,
    // so the CA's extension replaces the leaf's.
    for (const auto& ext : cert.Extensions()) map[ext.id] = ext;
  }
  return map;
}

// Goes by the extensions present: one without a registered handler is passed over, and a handler
// whose extension is absent is not called. The first handler error ends the walk.
errs::Error HandleExtensions(const ExtensionMap& extensions, const extensions::HandlerFuncMap& handlers,
                             const peertls::ParsedChains& chains) {
  for (const auto& [id, ext] : extensions) {
    auto it = handlers.find(id);
    if (it == handlers.end()) continue;
    for (const auto& handler : it->second) {
      if (errs::Error err = handler(ext, chains)) return kError.Wrap(err);
    }
  }
  return errs::Error();
}

errs::Result<std::shared_ptr<Options>> NewOptions(identity::FullIdentity ident, tlsopts::Config config,
                                                  std::shared_ptr<extensions::RevocationDB> revdb) {
  auto opts = std::make_shared<Options>();
  opts->Config = std::move(config);
  opts->Ident = std::move(ident);
  opts->RevDB = std::move(revdb);
  // config was moved from above, so everything below has to read the copy held in opts.
  const tlsopts::Config& cfg = opts->Config;

  if (cfg.UsePeerCAWhitelist) {
    auto pem = ReadPeerCAWhitelist(cfg.PeerCAWhitelistPath);
    if (!pem) return errs::Unexpected(kError.Wrap(pem.error()));
    auto cas = pkcrypto::CertsFromPEM(*pem);
    if (!cas) return errs::Unexpected(kError.Wrap(cas.error()));
    // Present even when empty: an empty allow-list refuses every peer.
    opts->PeerCAWhitelist = std::move(*cas);
    // Only the client list gets this step, so servers do not apply the allow-list to the peers
    // that connect to them. It is added before the extension step and so runs ahead of it.
    opts->VerificationFuncs.ClientAdd({peertls::VerifyCAWhitelist(opts->PeerCAWhitelist)});
  }

  // Extension handlers. The revocation check runs for every chain, not only for chains that
  // carry a revocation: a leaf made before its revocation carries none and must still be
  // refused. Storing a carried revocation is the last step of all (RevocationUpdate).
  extensions::HandlerFactories factories = extensions::BaseHandlerFactories();
  // Has to come before WithOptions below, which builds the handler map from what is registered by
  // then.
  if (cfg.Extensions.WhitelistSignedLeaf) factories.Register(extensions::CAWhitelistSignedLeafHandler());
  extensions::Options ext_opts{opts->PeerCAWhitelist, opts->RevDB, cfg.PeerIDVersions};
  auto handlers = std::make_shared<extensions::HandlerFuncMap>(factories.WithOptions(ext_opts));
  // A missing database does not fail NewOptions. With revocation on, the step below then refuses
  // each chain it is given.
  std::shared_ptr<extensions::RevocationDB> check_db = cfg.Extensions.Revocation ? opts->RevDB : nullptr;
  bool revocation = cfg.Extensions.Revocation;
  peertls::PeerCertVerificationFunc ext_step =
      [handlers, check_db, revocation](std::span<const pkcrypto::Bytes>, const peertls::ParsedChains& chains) -> errs::Error {
    if (chains.empty()) return errs::Error();
    // Handlers run first, so a chain that one of them refuses never reaches the database lookup.
    if (errs::Error err = HandleExtensions(NewExtensionsMap(chains.front()), *handlers, chains)) return err;
    if (revocation) {
      if (!check_db) return kError.Wrap(extensions::kErrExtension.New("no revocation database"));
      if (errs::Error err = extensions::CheckRevocation(*check_db, chains.front())) return kError.Wrap(err);
    }
    return errs::Error();
  };
  // Both lists hold copies of the function, but these share one handler map and one database.
  opts->VerificationFuncs.ClientAdd({ext_step});
  opts->VerificationFuncs.ServerAdd({ext_step});

  // With revocation off, RevocationUpdate stays empty and VerifyPeerFunc drops it, so the two
  // config builders can add it without a test.
  if (revocation) {
    auto update = std::make_shared<extensions::HandlerFunc>(extensions::RevocationUpdateHandler().NewHandlerFunc(ext_opts));
    opts->RevocationUpdate = [update](std::span<const pkcrypto::Bytes>, const peertls::ParsedChains& chains) -> errs::Error {
      if (chains.empty()) return errs::Error();
      ExtensionMap exts = NewExtensionsMap(chains.front());
      auto it = exts.find(extensions::kRevocationExtensionOID);
      // Most of the work is skipped for a chain that carries no revocation: there is nothing to
      // store, and the peer is accepted.
      if (it == exts.end()) return errs::Error();
      return kError.Wrap((*update)(it->second, chains));
    };
  }

  // Ident already holds a parsed leaf, so the raw chain is parsed again only if that leaf is
  // empty.
  auto cert = peertls::TLSCert(opts->Ident.RawChain(), opts->Ident.Leaf, opts->Ident.Key);
  if (!cert) return errs::Unexpected(cert.error());
  opts->Cert = std::move(*cert);
  return opts;
}

tls::Certificate Options::TLSCertificate() const { return tls::Certificate{Cert.chain, Cert.key.shared()}; }

errs::Result<std::shared_ptr<tls::Config>> Options::ServerTLSConfig() const {
  // Signatures come first because the later steps act on the contents of the certificates.
  std::vector<peertls::PeerCertVerificationFunc> steps{peertls::VerifyPeerCertChains};
  steps.insert(steps.end(), VerificationFuncs.Server().begin(), VerificationFuncs.Server().end());
  steps.push_back(RevocationUpdate);
  auto verify = peertls::VerifyPeerFunc(std::move(steps));
  tls::Settings s;
  s.certificate = TLSCertificate();
  s.min_version = tls::kVersionTLS12;
  // A client has to present a certificate; judging it is left to verify_peer below.
  s.client_auth = tls::ClientAuth::kRequireAny;
  // The empty second argument is fine because verify parses raw itself. It is captured by value,
  // so the callback does not depend on this Options object staying alive.
  s.verify_peer = [verify](std::span<const tls::DER> raw) { return verify(raw, {}); };
  return tls::Config::NewServer(std::move(s));
}

// Without an expected_id no identity step is added, and a peer with any ID can pass as long as the
// other steps accept it.
errs::Result<std::shared_ptr<tls::Config>> Options::ClientTLSConfig(std::optional<quarn::NodeID> expected_id) const {
  std::vector<peertls::PeerCertVerificationFunc> steps{peertls::VerifyPeerCertChains};
  if (expected_id) {
    // The ID check sits right after the signature check, so a wrong peer is refused before the
    // allow-list, the extensions or the database come into play. The ID is copied into the step,
    // which outlives this call.
    steps.push_back([id = *expected_id](std::span<const pkcrypto::Bytes>, const peertls::ParsedChains& chains) -> errs::Error {
      static metrics::Func& fn = metrics::Default().ScopeNamed("common/peertls/tlsopts").GetFunc("verifyIdentity");
      auto task = fn.Start();
      // Collects the outcome instead of returning early, so that task.Done below is told the
      // result on each path.
      errs::Error err;
      // An identity needs both a leaf and a CA, so a shorter chain is refused before one is
      // derived from it.
      if (chains.empty() || chains.front().size() < 2) {
        err = peertls::ErrNoCA();
      } else if (auto peer = identity::PeerIdentityFromChain(chains.front()); !peer) {
        err = peer.error();
      } else if (peer->ID.String() != id.String()) {
        err = kError.New("peer ID did not match requested ID");
      }
      task.Done(err);
      return err;
    });
  }
  steps.insert(steps.end(), VerificationFuncs.Client().begin(), VerificationFuncs.Client().end());
  // Last for the same reason as on the server side: a revocation from a peer that fails an earlier
  // step must not be stored.
  steps.push_back(RevocationUpdate);
  auto verify = peertls::VerifyPeerFunc(std::move(steps));
  tls::Settings s;
  s.certificate = TLSCertificate();
  s.min_version = tls::kVersionTLS12;
  s.verify_peer = [verify](std::span<const tls::DER> raw) { return verify(raw, {}); };
  return tls::Config::NewClient(std::move(s));
}

}  // namespace tlsopts
