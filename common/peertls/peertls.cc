/*
 * Builds the function that judges a peer's certificate chain during a TLS handshake.
 * VerifyPeerFunc parses the raw certificates once and passes the result through its steps until
 * one fails; VerifyPeerCertChains and the function made by VerifyCAWhitelist are two such steps.
 * Chains run from the leaf upwards: index 0 is the leaf and index 1 the CA. The remaining helpers
 * hash public keys, write chains as PEM and assemble a node's own certificate.
 */
#include "common/peertls/peertls.h"

namespace peertls {

const errs::Class kErrVerifyPeerCert("tls peer certificate verification");
const errs::Class kErrVerifyCertificateChain("certificate chain signature verification failed");
const errs::Class kErrVerifyCAWhitelist("not signed by any CA in the whitelist");
const errs::Class kErrChainLength("cert chain length");

namespace {
// Carries no name: wrapping keeps the text and only marks the error.
const errs::Class kNonTemporary("");
}  // namespace

errs::Error ErrNoCA() { return kErrChainLength.New("identity chain does not contain a CA certificate"); }

errs::Error NewNonTemporaryError(errs::Error err) { return kNonTemporary.Wrap(std::move(err)); }
bool IsNonTemporary(const errs::Error& err) { return kNonTemporary.Has(err); }

PeerCertVerificationFunc VerifyPeerFunc(std::vector<PeerCertVerificationFunc> steps) {
  // Calling an empty std::function throws, so empty steps are dropped once, here. Callers can thus
  // pass on the nullptr from VerifyCAWhitelist or an unset step without testing it.
  std::erase_if(steps, [](const PeerCertVerificationFunc& f) { return !f; });
  // The second argument is ignored: steps see only the chain parsed here from the raw bytes, so
  // callers may pass {}.
  return [steps = std::move(steps)](std::span<const pkcrypto::Bytes> raw, const ParsedChains&) -> errs::Error {
    auto certs = pkcrypto::CertsFromDER(raw);
    if (!certs) return NewNonTemporaryError(kErrVerifyPeerCert.Wrap(certs.error()));
    ParsedChains parsed;
    parsed.push_back(std::move(*certs));
    for (const auto& step : steps) {
      // Steps after a failure do not run, so one with a lasting effect belongs at the end of the
      // list.
      if (errs::Error err = step(raw, parsed)) return NewNonTemporaryError(kErrVerifyPeerCert.Wrap(err));
    }
    return errs::Error();
  };
}

errs::Error VerifyPeerCertChains(std::span<const pkcrypto::Bytes>, const ParsedChains& parsed) {
  if (parsed.empty()) return errs::Error();
  const Chain& chain = parsed.front();
  for (size_t i = 0; i < chain.size(); i++) {
    // For a leaf and a CA, the leaf is checked with the CA's key and then the CA with its own.
    const pkcrypto::Certificate& signer = i + 1 < chain.size() ? chain[i + 1] : chain[i];
    errs::Error err = pkcrypto::HashAndVerifySignature(signer.Public(), chain[i].RawTBS(), chain[i].Signature());
    if (err) return kErrVerifyCertificateChain.Wrap(err);
  }
  return errs::Error();
}

PeerCertVerificationFunc VerifyCAWhitelist(std::optional<std::vector<pkcrypto::Certificate>> cas) {
  if (!cas) return nullptr;
  return [cas = std::move(*cas)](std::span<const pkcrypto::Bytes>, const ParsedChains& parsed) -> errs::Error {
    if (parsed.empty() || parsed.front().size() < 2) return ErrNoCA();
    const pkcrypto::Certificate& ca = parsed.front()[1];
    for (const auto& allowed : cas) {
      // No error means that this entry's key signed the CA certificate, and one match is enough. A
      // listed self-signed CA therefore also admits itself.
      if (!pkcrypto::HashAndVerifySignature(allowed.Public(), ca.RawTBS(), ca.Signature())) return errs::Error();
    }
    return kErrVerifyCAWhitelist.New("CA cert");
  };
}

errs::Result<std::array<uint8_t, 32>> DoubleSHA256PublicKey(const pkcrypto::PublicKey& key) {
  auto der = key.MarshalPKIX();
  if (!der) return errs::Unexpected(der.error());
  auto first = pkcrypto::SHA256(*der);
  // The second round hashes the 32 raw bytes of the first digest, not a text form of it.
  return pkcrypto::SHA256(first);
}

errs::Error WriteChain(std::string& out, std::span<const pkcrypto::Certificate> certs) {
  if (certs.empty()) return errs::New("expected at least one certificate for writing");
  for (const auto& c : certs) {
    // Blocks are written one at a time, so after an error out may already hold the earlier
    // certificates.
    if (errs::Error err = pkcrypto::WriteCertPEM(out, std::span<const pkcrypto::Certificate>(&c, 1))) return err;
  }
  return errs::Error();
}

errs::Result<TLSCertificate> TLSCert(std::vector<pkcrypto::Bytes> raw_chain, std::optional<pkcrypto::Certificate> leaf,
                                     pkcrypto::PrivateKey key) {
  // An optional that holds an empty Certificate counts as no leaf, just like an absent one.
  if (!leaf || !*leaf) {
    if (raw_chain.empty()) return errs::Unexpected(errs::New("tls: no certificate to use"));
    auto parsed = pkcrypto::Certificate::FromDER(raw_chain.front());
    if (!parsed) return errs::Unexpected(parsed.error());
    leaf = std::move(*parsed);
  }
  return TLSCertificate{std::move(raw_chain), std::move(key), std::move(*leaf)};
}

}  // namespace peertls
