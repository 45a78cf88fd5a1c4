// Node identities: a node's own certificate chain with the leaf's private key (FullIdentity),
// the verified chain of another node (PeerIdentity), their PEM files and the node ID, which
// belongs to the chain's CA: the double SHA-256 of the CA's public key with the last byte
// replaced by the CA's identity version.
//
// A chain is ordered leaf, CA, then any further certificates (the rest chain). Identities are
// plain values, built once and then only read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cfgstruct/cfgstruct.h"
#include "common/peertls/peertls.h"
#include "common/pkcrypto/pkcrypto.h"
#include "common/quarn/nodeid.h"

namespace identity {

// "cert chain length", shared with peertls.
inline const errs::Class& kErrChainLength = peertls::kErrChainLength;
extern const errs::Class kErrIdentity;      // "identity"
extern const errs::Class kErrFileNotFound;  // "file or directory not found"

struct PeerIdentity {
  std::vector<pkcrypto::Certificate> RestChain;
  pkcrypto::Certificate CA;
  pkcrypto::Certificate Leaf;
  quarn::NodeID ID;

  // Leaf, CA, rest chain.
  std::vector<pkcrypto::Certificate> Chain() const;
};

struct FullIdentity {
  std::vector<pkcrypto::Certificate> RestChain;
  pkcrypto::Certificate CA;
  pkcrypto::Certificate Leaf;
  quarn::NodeID ID;
  pkcrypto::PrivateKey Key;  // the leaf's key

  std::vector<pkcrypto::Certificate> Chain() const;
  std::vector<pkcrypto::Bytes> RawChain() const;
  std::vector<pkcrypto::Bytes> RawRestChain() const;
  identity::PeerIdentity PeerIdentity() const;
  // The identity version of the CA certificate.
  errs::Result<quarn::IDVersion> Version() const;
};

errs::Result<FullIdentity> FullIdentityFromPEM(std::string_view chain_pem, std::string_view key_pem);
errs::Result<PeerIdentity> PeerIdentityFromPEM(std::string_view chain_pem);
// Checks the leaf's signature against the CA as its issuer.
errs::Result<PeerIdentity> PeerIdentityFromChain(std::span<const pkcrypto::Certificate> chain);

errs::Result<quarn::NodeID> NodeIDFromCertPath(const std::string& path);
errs::Result<quarn::NodeID> NodeIDFromPEM(std::string_view chain_pem);
errs::Result<quarn::NodeID> NodeIDFromCert(const pkcrypto::Certificate& cert);
errs::Result<quarn::NodeID> NodeIDFromKey(const pkcrypto::PublicKey& key, const quarn::IDVersion& version);

// The file name with the Unix time in seconds inserted before the extension of its last path
// element: /x/identity.cert -> /x/identity.123.cert, /x.d/ca -> /x.d/ca.123.
std::string BackupPath(const std::string& path, int64_t unix_seconds);

struct PeerConfig {
  std::string CertPath = "$IDENTITYDIR/identity.cert";

  void Describe(cfgstruct::Fields& f);
  errs::Result<PeerIdentity> Load() const;
  errs::Error Save(const PeerIdentity& ident) const;
  errs::Error SaveBackup(const PeerIdentity& ident) const;
};

// The "identity.*" settings.
struct Config {
  std::string CertPath = "$IDENTITYDIR/identity.cert";
  std::string KeyPath = "$IDENTITYDIR/identity.key";

  void Describe(cfgstruct::Fields& f);
  errs::Result<FullIdentity> Load() const;
  // Writes the chain (directory 0744, file 0644) and the key (directory 0700, file 0600,
  // through a temporary file and a rename); an empty path skips its file.
  errs::Error Save(const FullIdentity& ident) const;
  errs::Error SaveBackup(const FullIdentity& ident) const;
  identity::PeerConfig PeerConfig() const { return identity::PeerConfig{CertPath}; }
};

// The clock SaveBackup reads (Unix seconds); replaceable in tests.
void SetClockForTesting(std::function<int64_t()> now);

}  // namespace identity
