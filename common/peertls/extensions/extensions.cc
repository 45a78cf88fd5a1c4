/*
 * Builds handlers for certificate extensions, and the revocation check that also works without
 * one. A factory pairs an extension identifier with a function that takes the options; WithOptions
 * calls those functions and groups the resulting handlers by identifier. A handler then gets the
 * extension and the parsed chains; those that need a chain use the first, with the leaf at index 0
 * and its CA at index 1. An empty error means acceptance.
 */
#include "common/peertls/extensions/extensions.h"

#include <algorithm>

#include "common/quarn/nodeid.h"

namespace extensions {

const errs::Class kErrExtension("extension");

errs::Error ErrVerifyCASignedLeaf() {
  static const errs::Error err = kErrExtension.New("leaf not signed by any CA in the whitelist");
  return err;
}
errs::Error ErrRevokedCert() {
  static const errs::Error err = kErrRevocation.New("a certificate in the chain is revoked");
  return err;
}
errs::Error ErrRevocationTimestamp() {
  static const errs::Error err = kErrExtension.New("revocation timestamp is older than last known revocation");
  return err;
}

HandlerFuncMap HandlerFactories::WithOptions(const Options& options) const {
  HandlerFuncMap map;
  // Appending keeps registration order where factories share an identifier, as the revocation
  // check and update do.
  for (const auto& f : factories_) map[f.ID()].push_back(f.NewHandlerFunc(options));
  return map;
}

errs::Error CheckRevocation(RevocationDB& db, const peertls::Chain& chain) {
  if (chain.size() < 2) return peertls::ErrNoCA();
  auto rev = db.Get(context::Background(), chain);
  if (!rev) return kErrExtension.Wrap(rev.error());
  // With no stored revocation the chain passes; a failed lookup above refuses it instead.
  if (!rev->has_value()) return errs::Error();
  const pkcrypto::Bytes& revoked = (*rev)->KeyHash;
  for (const pkcrypto::Certificate* cert : {&chain[1], &chain[0]}) {
    auto hash = peertls::DoubleSHA256PublicKey(cert->Public());
    if (!hash) return hash.error();
    // The four-iterator form of std::equal also compares lengths, so a stored hash of another
    // length counts as no match and is not read past its end.
    if (std::equal(revoked.begin(), revoked.end(), hash->begin(), hash->end())) return ErrRevokedCert();
  }
  return errs::Error();
}

const HandlerFactory& CAWhitelistSignedLeafHandler() {
  static const HandlerFactory f(std::string(kSignedLeafExtensionOID), [](const Options& opts) -> HandlerFunc {
    return [cas = opts.PeerCAWhitelist](const pkcrypto::Extension& ext, const peertls::ParsedChains& chains) -> errs::Error {
      // No list and an empty list differ: the first gives this error, the second skips the loop
      // and reports the leaf as unsigned.
      if (!cas) return kErrExtension.New("no whitelist provided");
      if (chains.empty() || chains.front().empty()) return ErrVerifyCASignedLeaf();
      const pkcrypto::Certificate& leaf = chains.front().front();
      for (const auto& ca : *cas) {
        // The extension value is the signature over the leaf's to-be-signed bytes; an empty error
        // means it verified, and one matching CA is enough.
        if (!pkcrypto::HashAndVerifySignature(ca.Public(), leaf.RawTBS(), ext.value)) return errs::Error();
      }
      return ErrVerifyCASignedLeaf();
    };
  });
  return f;
}

const HandlerFactory& RevocationCheckHandler() {
  static const HandlerFactory f(std::string(kRevocationExtensionOID), [](const Options& opts) -> HandlerFunc {
    return [db = opts.RevocationDB](const pkcrypto::Extension&, const peertls::ParsedChains& chains) -> errs::Error {
      if (chains.empty() || chains.front().size() < 2) return peertls::ErrNoCA();
      if (!db) return kErrExtension.New("no revocation database");
      return CheckRevocation(*db, chains.front());
    };
  });
  return f;
}

const HandlerFactory& RevocationUpdateHandler() {
  static const HandlerFactory f(std::string(kRevocationExtensionOID), [](const Options& opts) -> HandlerFunc {
    return [db = opts.RevocationDB](const pkcrypto::Extension& ext, const peertls::ParsedChains& chains) -> errs::Error {
      if (chains.empty() || chains.front().size() < 2) return peertls::ErrNoCA();
      if (!db) return kErrExtension.New("no revocation database");
      return db->Put(context::Background(), chains.front(), ext);
    };
  });
  return f;
}

const HandlerFactory& IDVersionHandler() {
  static const HandlerFactory f(std::string(kIDVersionExtensionOID), [](const Options& opts) -> HandlerFunc {
    return [versions = opts.PeerIDVersions](const pkcrypto::Extension& ext, const peertls::ParsedChains&) -> errs::Error {
      // An empty value names no version: refuse rather than read past its end.
      if (ext.value.empty()) return quarn::kErrNodeIDVersion.New("empty version extension");
      // Only the first byte is read as the version; further bytes are ignored.
      return quarn::IDVersionInVersions(ext.value[0], versions);
    };
  });
  return f;
}

const HandlerFactories& BaseHandlerFactories() {
  static const HandlerFactories base{IDVersionHandler()};
  return base;
}

}  // namespace extensions
