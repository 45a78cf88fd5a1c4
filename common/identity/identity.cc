/*
 * Loads, checks and stores node identities as PEM files. Loading reads the files, parses the
 * chain, derives the node ID from the second certificate, the CA, and verifies the leaf's
 * signature against that CA before an identity is built. Saving encodes the chain and key in
 * memory first and then writes each file, with the key going through a temporary file and a
 * rename. Backups take the same path under names stamped by a replaceable clock, the only mutable
 * state shared between calls.
 */
#include "common/identity/identity.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/fpath/fpath.h"
#include "platform/metrics/metrics.h"
#include "platform/strfmt/strfmt.h"

namespace identity {

const errs::Class kErrIdentity("identity");
const errs::Class kErrFileNotFound("file or directory not found");

namespace {

[[maybe_unused]] metrics::Scope& scope = metrics::Default().ScopeNamed("common/identity");

// Guards both replacing the clock function and calling it.
std::mutex clock_mu;
// A function-local static is built on first use, so the clock also works during the start-up of
// other files.
std::function<int64_t()>& Clock() {
  static std::function<int64_t()> now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  return now;
}

// The clock function runs with the lock held, so a replacement must not itself call Now or
// SetClockForTesting: the mutex is not recursive.
int64_t Now() {
  std::lock_guard lock(clock_mu);
  return Clock()();
}

errs::Error Errno(std::string_view op, const std::string& path, int e) {
  return errs::Newf("{} {}: {}", op, path, std::strerror(e));
}

errs::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::Unexpected(Errno("open", path, errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return errs::Unexpected(Errno("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The parent as text: "/x/a" gives "/x", "/a" gives "/", and a bare "a" gives ".". Both "/" and
// "." map to themselves, which MkdirAll uses to stop.
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes dir and any missing parents with mode; existing directories stay as they are.
errs::Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errs::Error();
    return errs::Newf("mkdir {}: not a directory", dir);
  }
  std::string parent = Dir(dir);
  // Parents are made first. The recursion ends at an existing directory or where the parent equals
  // the path itself, at "/" or ".".
  if (parent != dir) {
    if (errs::Error err = MkdirAll(parent, mode)) return err;
  }
  // EEXIST is accepted because another process may have created the entry since the stat above.
  // The mode is further reduced by the process's umask.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Errno("mkdir", dir, errno);
  return errs::Error();
}

// One write may take only part of the data: if 4 of 10 bytes are accepted, the view shrinks to the
// remaining 6 and the loop goes on.
errs::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return errs::Error();
}

// Runs before a target is opened, so an unusable directory is reported with its reason and an
// existing file has not been truncated yet.
errs::Error PrepareDir(const std::string& path, mode_t dir_mode) {
  std::string dir = Dir(path);
  if (errs::Error err = MkdirAll(dir, dir_mode)) return err;
  if (auto writable = fpath::IsWritable(dir); !writable) {
    return errs::Newf("{} is not a writeable directory: {}\n", path, writable.error().Text());
  }
  return errs::Error();
}

// Creates or truncates the file (an existing file keeps its mode).
errs::Error WriteFile(const std::string& path, mode_t dir_mode, mode_t file_mode, std::string_view data) {
  if (errs::Error err = PrepareDir(path, dir_mode)) return err;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode);
  if (fd < 0) return Errno("open", path, errno);
  errs::Error err = WriteAll(fd, data, path);
  // close can report a write error that was delayed until then, so its result counts, but an
  // earlier error is kept as the more telling one.
  if (::close(fd) != 0 && !err) err = Errno("close", path, errno);
  return err;
}

// Writes a secret: a new file of mode file_mode beside the target, synced and renamed over it,
// so the secret is never readable under an older, looser mode.
errs::Error WriteFileAtomic(const std::string& path, mode_t dir_mode, mode_t file_mode, std::string_view data) {
  if (errs::Error err = PrepareDir(path, dir_mode)) return err;
  // The temporary file sits in the target's directory because rename replaces a file atomically
  // only within one file system.
  std::string tmp = path + ".tmp-XXXXXX";
  // mkstemp fills in the X characters of tmp and creates the file exclusively, so from here on tmp
  // holds the real name.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Errno("create", path, errno);
  errs::Error err;
  // The mode is set before any byte of the secret is written, and fchmod, unlike open, is not
  // subject to the umask.
  if (::fchmod(fd, file_mode) != 0) err = Errno("chmod", tmp, errno);
  if (!err) err = WriteAll(fd, data, tmp);
  // Data must reach the disk before the rename; otherwise a crash could leave the target name on
  // an incomplete file.
  if (!err && ::fsync(fd) != 0) err = Errno("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = Errno("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Errno("rename", path, errno);
  // On failure before or at the rename, the target keeps its old content and only the temporary
  // file is removed.
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Certificates are public, so others may read the file and it is written in place.
errs::Error WriteChainData(const std::string& path, std::string_view data) {
  errs::Error err = WriteFile(path, 0744, 0644, data);
  if (err) return errs::Newf("unable to write certificate to \"{}\": {}", path, err.Text());
  return errs::Error();
}

// Only the owner gets access to the key, and the atomic writer replaces the old file as a whole.
errs::Error WriteKeyData(const std::string& path, std::string_view data) {
  errs::Error err = WriteFileAtomic(path, 0700, 0600, data);
  if (err) return errs::Newf("unable to write key to \"{}\": {}", path, err.Text());
  return errs::Error();
}

// What a parent's basic-constraints and key-usage extensions allow.
struct CAAbility {
  // Set when the extension is present and starts as a SEQUENCE, even if it is empty.
  bool basic_constraints = false;
  bool is_ca = false;
  bool key_usage = false;  // any key usage bit set
  // Key usage bit 5, counted from the most significant bit of the first byte, hence the mask 0x04.
  bool cert_sign = false;
};

CAAbility ReadCAAbility(const pkcrypto::Certificate& cert) {
  CAAbility a;
  for (const auto& ext : cert.Extensions()) {
    if (ext.id == "2.5.29.19") {
      // SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL }
      const auto& v = ext.value;
      // The bytes 30 03 01 01 ff are a sequence holding the boolean true, so both flags are set.
      // The bytes 30 00 are an empty sequence: the extension is present, but cA takes its default
      // of false.
      a.basic_constraints = v.size() >= 2 && v[0] == 0x30;
      a.is_ca = a.basic_constraints && v.size() >= 5 && v[2] == 0x01 && v[3] == 0x01 && v[4] != 0;
    } else if (ext.id == "2.5.29.15") {
      // BIT STRING: unused-bits byte, then the bits from keyUsage(0) on.
      const auto& v = ext.value;
      if (v.size() >= 3 && v[0] == 0x03) {
        for (size_t i = 3; i < v.size(); i++) a.key_usage |= v[i] != 0;
        a.cert_sign = (v[3] & 0x04) != 0;
      }
    }
  }
  return a;
}

// Go's CheckSignatureFrom: the parent must be allowed to sign certificates, and the child's
// signature is checked with the algorithm the child declares.
errs::Error CheckSignatureFrom(const pkcrypto::Certificate& child, const pkcrypto::Certificate& parent) {
  CAAbility a = ReadCAAbility(parent);
  // Three cases are refused: a version 3 parent without basic constraints, one whose constraints
  // do not say CA, and one whose key usage lacks certificate signing. A parent without key usage
  // is not restricted by it.
  if ((parent.Version() == 3 && !a.basic_constraints) || (a.basic_constraints && !a.is_ca) ||
      (a.key_usage && !a.cert_sign)) {
    return errs::New("x509: invalid signature: parent certificate cannot sign this kind of certificate");
  }
  constexpr std::string_view kECDSAWithSHA256 = "1.2.840.10045.4.3.2";
  if (child.SignatureAlgorithm() == kECDSAWithSHA256 && parent.Public().IsECDSA()) {
    // The signature covers the to-be-signed part of the child, not the whole certificate. The call
    // returns an error, so a true value here means that verification failed.
    if (pkcrypto::HashAndVerifySignature(parent.Public(), child.RawTBS(), child.Signature())) {
      return errs::New("x509: ECDSA verification failure");
    }
    return errs::Error();
  }
  // Other algorithms: OpenSSL checks with the declared one.
  EVP_PKEY* key = parent.Public().get();
  // X509_verify returns 1 only for a valid signature; 0 means a mismatch and negative values an
  // error, so anything but 1 is refused.
  if (key == nullptr || child.get() == nullptr || X509_verify(child.get(), key) != 1) {
    pkcrypto::OpenSSLErrorText("");
    return errs::New("x509: signature verification failure");
  }
  return errs::Error();
}

// A template because the two identity types share field names but no base class. The order leaf,
// CA, rest is what PeerIdentityFromChain expects back.
template <class Cert>
std::vector<pkcrypto::Certificate> ChainOf(const Cert& c) {
  std::vector<pkcrypto::Certificate> out{c.Leaf, c.CA};
  out.insert(out.end(), c.RestChain.begin(), c.RestChain.end());
  return out;
}

}  // namespace

void SetClockForTesting(std::function<int64_t()> now) {
  // The same lock as in Now, so a clock is never swapped while it is being called. An empty
  // function must not be installed, since calling it would throw.
  std::lock_guard lock(clock_mu);
  Clock() = std::move(now);
}

std::vector<pkcrypto::Certificate> PeerIdentity::Chain() const { return ChainOf(*this); }
std::vector<pkcrypto::Certificate> FullIdentity::Chain() const { return ChainOf(*this); }

// Same order as Chain, but with each certificate's raw bytes.
std::vector<pkcrypto::Bytes> FullIdentity::RawChain() const {
  std::vector<pkcrypto::Bytes> out{Leaf.Raw(), CA.Raw()};
  for (const auto& c : RestChain) out.push_back(c.Raw());
  return out;
}

std::vector<pkcrypto::Bytes> FullIdentity::RawRestChain() const {
  std::vector<pkcrypto::Bytes> out;
  for (const auto& c : RestChain) out.push_back(c.Raw());
  return out;
}

// Drops the private key and keeps everything else. The type needs its namespace here because the
// member function of the same name hides it.
identity::PeerIdentity FullIdentity::PeerIdentity() const { return identity::PeerIdentity{RestChain, CA, Leaf, ID}; }

errs::Result<quarn::IDVersion> FullIdentity::Version() const { return quarn::IDVersionFromCert(CA); }

// Hashes the key, then overwrites the last of the 32 bytes with the version number: a hash ending
// in ab under version 1 gives an ID ending in 01. Keys that differ only in that hash byte would
// share an ID for one version.
errs::Result<quarn::NodeID> NodeIDFromKey(const pkcrypto::PublicKey& key, const quarn::IDVersion& version) {
  auto hash = peertls::DoubleSHA256PublicKey(key);
  if (!hash) return errs::Unexpected(quarn::kErrNodeID.Wrap(hash.error()));
  (*hash)[31] = version.Number;
  return quarn::NodeID(*hash);
}

errs::Result<quarn::NodeID> NodeIDFromCert(const pkcrypto::Certificate& cert) {
  auto version = quarn::IDVersionFromCert(cert);
  if (!version) return errs::Unexpected(kErrIdentity.Wrap(version.error()));
  return NodeIDFromKey(cert.Public(), *version);
}

errs::Result<quarn::NodeID> NodeIDFromPEM(std::string_view chain_pem) {
  auto certs = pkcrypto::CertsFromPEM(chain_pem);
  if (!certs) return errs::Unexpected(kErrIdentity.New("invalid identity certificate"));
  if (certs->size() < 2) return errs::Unexpected(kErrIdentity.New("no CA in identity certificate"));
  // Index 1 is the CA; the ID never depends on the leaf, so a new leaf under the same CA keeps the
  // node's ID.
  return NodeIDFromCert((*certs)[1]);
}

errs::Result<quarn::NodeID> NodeIDFromCertPath(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return errs::Unexpected(data.error());
  return NodeIDFromPEM(*data);
}

// The ID is derived before the signature is checked, so a CA with an unusable version is reported
// as such even if the signature is bad as well.
errs::Result<PeerIdentity> PeerIdentityFromChain(std::span<const pkcrypto::Certificate> chain) {
  if (chain.size() < 2) return errs::Unexpected(peertls::ErrNoCA());
  auto id = NodeIDFromCert(chain[1]);
  if (!id) return errs::Unexpected(id.error());
  if (errs::Error err = CheckSignatureFrom(chain[0], chain[1])) {
    return errs::Unexpected(kErrIdentity.New(fmt::format("certificate chain invalid: {}", err.Text())));
  }
  // With exactly two certificates the range from begin() + 2 is empty, and so is the rest chain;
  // the size check above keeps that iterator valid.
  return PeerIdentity{std::vector<pkcrypto::Certificate>(chain.begin() + 2, chain.end()), chain[1], chain[0], *id};
}

errs::Result<PeerIdentity> PeerIdentityFromPEM(std::string_view chain_pem) {
  auto certs = pkcrypto::CertsFromPEM(chain_pem);
  if (!certs) return errs::Unexpected(certs.error());
  if (certs->size() < 2) return errs::Unexpected(peertls::ErrNoCA());
  return PeerIdentityFromChain(*certs);
}

// The chain is parsed and verified before the key is looked at, so a bad chain is the error
// reported when both are bad.
errs::Result<FullIdentity> FullIdentityFromPEM(std::string_view chain_pem, std::string_view key_pem) {
  auto peer = PeerIdentityFromPEM(chain_pem);
  if (!peer) return errs::Unexpected(peer.error());
  auto key = pkcrypto::PrivateKeyFromPEM(key_pem);
  if (!key) return errs::Unexpected(key.error());
  return FullIdentity{std::move(peer->RestChain), std::move(peer->CA), std::move(peer->Leaf), peer->ID, std::move(*key)};
}

std::string BackupPath(const std::string& path, int64_t unix_seconds) {
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  std::string ext;
  std::string stem = path;
  // A dot counts only inside the last path element. In "/x.d/ca" the dot is at 2 and the element
  // starts at 5, so there is no extension. In "/x/.key" both are at 3, and time 123 gives
  // "/x/.123.key".
  if (dot != std::string::npos && dot >= base) {
    ext = path.substr(dot);
    stem = path.substr(0, dot);
  }
  return fmt::format("{}.{}{}", stem, unix_seconds, ext);
}

// ---- Config ---------------------------------------------------------------------------------

void Config::Describe(cfgstruct::Fields& f) {
  // The default repeats the member's initialiser in the header, so the two must be changed
  // together.
  f.Field("CertPath", CertPath,
          {.help = "path to the certificate chain for this identity", .def = "$IDENTITYDIR/identity.cert", .user = true,
           .path = true});
  f.Field("KeyPath", KeyPath,
          {.help = "path to the private key for this identity", .def = "$IDENTITYDIR/identity.key", .user = true,
           .path = true});
}

void PeerConfig::Describe(cfgstruct::Fields& f) {
  f.Field("CertPath", CertPath,
          {.help = "path to the certificate chain for this identity", .def = "$IDENTITYDIR/identity.cert", .user = true,
           .path = true});
}

errs::Result<FullIdentity> Config::Load() const {
  // The path is opened exactly as it stands, so a placeholder such as $IDENTITYDIR must have been
  // replaced before this call.
  auto chain = ReadFile(CertPath);
  // This class covers every failed read, including a denied permission; the wrapped text tells
  // which it was.
  if (!chain) return errs::Unexpected(kErrFileNotFound.Wrap(chain.error()));
  auto key = ReadFile(KeyPath);
  if (!key) return errs::Unexpected(kErrFileNotFound.Wrap(key.error()));
  auto ident = FullIdentityFromPEM(*chain, *key);
  // Wipes the PEM text of the key before the result is examined, so it happens on success and on
  // failure. OPENSSL_cleanse is used because a plain memset of a dying buffer may be optimised
  // away.
  OPENSSL_cleanse(key->data(), key->size());
  if (!ident) {
    return errs::Unexpected(errs::WithCause(fmt::format("failed to load identity {}, {}: {}", strfmt::Quote(CertPath),
                                                        strfmt::Quote(KeyPath), ident.error().Text()),
                                            ident.error()));
  }
  return ident;
}

namespace {

// Handles the two files independently: a certificate that cannot be encoded or written does not
// stop the key from being tried. Both steps collect their errors instead of returning early.
errs::Error SaveFull(const FullIdentity& ident, const std::string& cert_path, const std::string& key_path) {
  std::vector<errs::Error> encode_errs, write_errs;
  if (!cert_path.empty()) {
    std::string pem;
    auto chain = ident.Chain();
    if (errs::Error err = peertls::WriteChain(pem, chain)) {
      encode_errs.push_back(err);
    } else {
      write_errs.push_back(WriteChainData(cert_path, pem));
    }
  }
  if (!key_path.empty()) {
    std::string pem;
    if (errs::Error err = pkcrypto::WritePrivateKeyPEM(pem, ident.Key)) {
      encode_errs.push_back(err);
    } else {
      write_errs.push_back(WriteKeyData(key_path, pem));
    }
    // The encoded key is wiped whether or not encoding and writing succeeded.
    OPENSSL_cleanse(pem.data(), pem.size());
  }
  // Encoding errors take precedence; the results of writing are returned only when everything
  // requested could be encoded.
  if (!encode_errs.empty()) return errs::Combine(encode_errs);
  return errs::Combine(write_errs);
}

errs::Error SavePeer(const PeerIdentity& ident, const std::string& cert_path) {
  if (cert_path.empty()) return errs::Error();
  std::string pem;
  auto chain = ident.Chain();
  if (errs::Error err = peertls::WriteChain(pem, chain)) return err;
  return WriteChainData(cert_path, pem);
}

// An empty path must stay empty, since that is how the save functions know to skip a file; a
// timestamp would turn it into a real name.
std::string Backup(const std::string& path) { return path.empty() ? path : BackupPath(path, Now()); }

}  // namespace

errs::Error Config::Save(const FullIdentity& ident) const { return SaveFull(ident, CertPath, KeyPath); }

errs::Error Config::SaveBackup(const FullIdentity& ident) const {
  return SaveFull(ident, Backup(CertPath), Backup(KeyPath));
}

// Works like Config::Load without a key: the result holds only public data, so nothing needs
// wiping.
errs::Result<PeerIdentity> PeerConfig::Load() const {
  auto chain = ReadFile(CertPath);
  if (!chain) return errs::Unexpected(kErrFileNotFound.Wrap(chain.error()));
  auto ident = PeerIdentityFromPEM(*chain);
  if (!ident) {
    return errs::Unexpected(errs::WithCause(
        fmt::format("failed to load identity {}: {}", strfmt::Quote(CertPath), ident.error().Text()), ident.error()));
  }
  return ident;
}

errs::Error PeerConfig::Save(const PeerIdentity& ident) const { return SavePeer(ident, CertPath); }
// The stamped name leaves the file at CertPath untouched, but two backups within the same second
// share a name, and the later one overwrites the earlier.
errs::Error PeerConfig::SaveBackup(const PeerIdentity& ident) const { return SavePeer(ident, Backup(CertPath)); }

}  // namespace identity
