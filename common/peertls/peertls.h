// Peer verification for TLS: the system checks its peers' chains itself instead of using the
// TLS library's verification. A verification function is built from steps that each look at
// the raw chain and the parsed chain; also the double-SHA-256 key hash and chain writing that
// identities rest on.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/pkcrypto/pkcrypto.h"
#include "platform/errs/errs.h"

namespace peertls {

extern const errs::Class kErrVerifyPeerCert;          // "tls peer certificate verification"
extern const errs::Class kErrVerifyCertificateChain;  // "certificate chain signature verification failed"
extern const errs::Class kErrVerifyCAWhitelist;       // "not signed by any CA in the whitelist"
// "cert chain length": shared with package identity, which re-exports it.
extern const errs::Class kErrChainLength;

// "cert chain length: identity chain does not contain a CA certificate".
errs::Error ErrNoCA();

using Chain = std::vector<pkcrypto::Certificate>;
using ParsedChains = std::vector<Chain>;

// One step of peer verification: the DER certificates as the peer sent them and the parsed
// chains (the steps of this system read only the first). No error means the step passes.
using PeerCertVerificationFunc =
    std::function<errs::Error(std::span<const pkcrypto::Bytes> raw, const ParsedChains& parsed)>;

// The TLS hook: parses the raw chain and runs the steps in order, skipping empty ones. Every
// failure comes back as a non-temporary error in class "tls peer certificate verification".
PeerCertVerificationFunc VerifyPeerFunc(std::vector<PeerCertVerificationFunc> steps);

// Each certificate's signature must check with the next one's key; the last is self-signed.
// Signatures are checked over SHA-256 whatever algorithm a certificate declares; nothing else
// (dates, usages, names) is looked at.
errs::Error VerifyPeerCertChains(std::span<const pkcrypto::Bytes> raw, const ParsedChains& parsed);

// The CA allow-list step; an absent list gives no step (an empty function). A present but
// empty list refuses every chain.
PeerCertVerificationFunc VerifyCAWhitelist(std::optional<std::vector<pkcrypto::Certificate>> cas);

// Marks an error as not worth retrying; the text is unchanged.
errs::Error NewNonTemporaryError(errs::Error err);
bool IsNonTemporary(const errs::Error& err);

// SHA-256 of SHA-256 of the key's DER SubjectPublicKeyInfo.
errs::Result<std::array<uint8_t, 32>> DoubleSHA256PublicKey(const pkcrypto::PublicKey& key);

// Appends one PEM "CERTIFICATE" block per certificate; an empty list is an error.
errs::Error WriteChain(std::string& out, std::span<const pkcrypto::Certificate> certs);

// A node's certificate for every handshake: the chain to send, its key and the parsed leaf.
struct TLSCertificate {
  std::vector<pkcrypto::Bytes> chain;
  pkcrypto::PrivateKey key;
  pkcrypto::Certificate leaf;
};

// Parses the first raw certificate as the leaf when none is given.
errs::Result<TLSCertificate> TLSCert(std::vector<pkcrypto::Bytes> raw_chain, std::optional<pkcrypto::Certificate> leaf,
                                     pkcrypto::PrivateKey key);

}  // namespace peertls
