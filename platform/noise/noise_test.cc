/*
 * Tests the IK handshake and the transport ciphers that follow it, in three ways: with fixed keys,
 * against a Python implementation in a child process, and between two in-process sides with random
 * keys that meet tampering and misuse. InProcess plays a whole exchange with fixed ephemeral keys,
 * so its bytes are reproducible, and the interop tests compare what both programs send with that
 * transcript. An errs::Error is true when it holds a failure, so EXPECT_FALSE on such a call means
 * success, while a Result is true on success. Both ends of a transport direction count nonces, so
 * messages must be decrypted in the order they were encrypted.
 */
#include "platform/noise/noise.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testutil/hex.h"

// Declared outside the namespace so that it names the C library's variable; PyPeer passes it on so
// that the child inherits the environment.
extern char** environ;

namespace noise {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using testutil::ToHex;

// Reads two digits per byte; the bound i + 1 < size leaves out an odd last digit, so "abc" gives
// the single byte 0xab. std::stoi throws when a pair does not start with a hex digit, as in "zz".
Bytes Unhex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// `private_hex` must hold at least 64 digits: the span takes 32 bytes from priv.data() whatever
// the size of priv.
KeyPair Key(std::string_view private_hex) {
  Bytes priv = Unhex(private_hex);
  auto kp = KeyPair::FromPrivate(std::span<const uint8_t, 32>(priv.data(), 32));
  EXPECT_TRUE(kp.has_value());
  return *kp;
}

// Key pairs of RFC 7748, section 6.1, and two more private keys for the ephemerals.
const char* kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* kBobPriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char* kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
// Runs of consecutive bytes, 0x20 to 0x3f here and 0x40 to 0x5f below. The same values go to our
// configurations and to the Python peer, which is what makes the two programs' messages
// comparable.
const char* kInitEphPriv = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
const char* kRespEphPriv = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";

TEST(NoiseKeys, PublicKeyFromPrivateMatchesRfc7748) {
  EXPECT_EQ(ToHex(Key(kAlicePriv).public_key), kAlicePub);
  EXPECT_EQ(ToHex(Key(kBobPriv).public_key), kBobPub);
  auto a = KeyPair::Generate();
  auto b = KeyPair::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
  // Deriving the public key again from the generated private key must give the same result, so the
  // two ways to make a KeyPair agree.
  EXPECT_EQ(KeyPair::FromPrivate(a->private_key)->public_key, a->public_key);
}

TEST(NoiseNames, ProtocolNames) {
  EXPECT_EQ(ProtocolName(Pattern::kIK, {Cipher::kChaChaPoly}), "Noise_IK_25519_ChaChaPoly_BLAKE2b");
  EXPECT_EQ(ProtocolName(Pattern::kIK, {Cipher::kAESGCM}), "Noise_IK_25519_AESGCM_BLAKE2b");
}

// The fixed-key configurations: Alice initiates, Bob responds.
Config InitiatorConfig(Cipher cipher, const Bytes& prologue) {
  Config c;
  c.suite.cipher = cipher;
  c.initiator = true;
  c.prologue = prologue;
  c.static_keypair = Key(kAlicePriv);
  c.peer_static = Unhex(kBobPub);
  // With the ephemeral key fixed, nothing in the handshake is random, and equal arguments give
  // equal messages.
  c.ephemeral = Key(kInitEphPriv);
  return c;
}

// peer_static stays empty, because New refuses a responder that has one (see MisuseIsRefused);
// Alice's key reaches Bob inside message 1.
Config ResponderConfig(Cipher cipher, const Bytes& prologue) {
  Config c;
  c.suite.cipher = cipher;
  c.prologue = prologue;
  c.static_keypair = Key(kBobPriv);
  c.ephemeral = Key(kRespEphPriv);
  return c;
}

struct Session {
  HandshakeState hs;
  Transport t;
};

// Everything both sides send in one exchange with fixed keys.
struct Transcript {
  Bytes msg1, msg2;
  std::vector<Bytes> to_responder, to_initiator;  // transport ciphertexts
};

// The empty message makes a ciphertext that is just the 16-byte tag. This list and kToInitiator
// must have the same length, since the interop tests walk both with one index.
const std::vector<Bytes> kToResponder = {B("ping 0"), B(""), B("ping 2 with a longer body")};
const std::vector<Bytes> kToInitiator = {B("pong 0"), B("pong 1"), Bytes(1000, 0x42)};

// Runs both sides here and returns what they sent. The checks are EXPECT and not ASSERT, because
// the fatal kind can only be used in a function that returns void.
Transcript InProcess(Cipher cipher, const Bytes& prologue, const Bytes& p1, const Bytes& p2) {
  Transcript tr;
  auto i = HandshakeState::New(InitiatorConfig(cipher, prologue));
  auto r = HandshakeState::New(ResponderConfig(cipher, prologue));
  EXPECT_TRUE(i && r);
  Bytes got;
  EXPECT_FALSE(i->WriteMessage(p1, &tr.msg1));
  EXPECT_FALSE(r->ReadMessage(tr.msg1, &got));
  EXPECT_EQ(got, p1);
  // The responder was not configured with this key, so a match shows that it was recovered from
  // message 1.
  EXPECT_EQ(ToHex(r->PeerStatic()), kAlicePub);
  // ReadMessage appends; without this, `got` would hold p1 followed by p2.
  got.clear();
  EXPECT_FALSE(r->WriteMessage(p2, &tr.msg2));
  EXPECT_FALSE(i->ReadMessage(tr.msg2, &got));
  EXPECT_EQ(got, p2);
  EXPECT_TRUE(i->Complete() && r->Complete());
  EXPECT_EQ(ToHex(i->HandshakeHash()), ToHex(r->HandshakeHash()));
  auto ti = i->Split();
  auto tr2 = r->Split();
  EXPECT_TRUE(ti && tr2);
  // Message k of a direction is encrypted under nonce k. The interop tests have to send the same
  // messages in the same order to get these ciphertexts again.
  for (const Bytes& m : kToResponder) {
    Bytes c, p;
    EXPECT_FALSE(ti->send.Encrypt({}, m, &c));
    EXPECT_FALSE(tr2->recv.Decrypt({}, c, &p));
    EXPECT_EQ(p, m);
    tr.to_responder.push_back(c);
  }
  for (const Bytes& m : kToInitiator) {
    Bytes c, p;
    EXPECT_FALSE(tr2->send.Encrypt({}, m, &c));
    EXPECT_FALSE(ti->recv.Decrypt({}, c, &p));
    EXPECT_EQ(p, m);
    tr.to_initiator.push_back(c);
  }
  return tr;
}

// The other side, played by python3-dissononce over pipes: one hex line per message. After the
// handshake it answers "E <hex>" with the encryption and "D <hex>" with the decryption (or ERR).
constexpr const char* kPeerScript = R"PY(
import sys
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.cipher.aesgcm import AESGCMCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.dh.x25519.private import PrivateKey
from dissononce.hash.blake2b import Blake2bHash

role, cipher, s_priv, e_priv, rs_pub, prologue, payload = sys.argv[1:8]

class FixedDH(X25519DH):
    """Hands out the fixed ephemeral key when the handshake asks for a fresh one."""
    def generate_keypair(self, privatekey=None):
        if privatekey is None:
            privatekey = PrivateKey(bytes.fromhex(e_priv))
        return super().generate_keypair(privatekey)

def out(b):
    sys.stdout.write(b.hex() + "\n")
    sys.stdout.flush()

def inp():
    return bytes.fromhex(sys.stdin.readline().strip())

dh = FixedDH()
c = AESGCMCipher() if cipher == "AESGCM" else ChaChaPolyCipher()
hs = HandshakeState(SymmetricState(CipherState(c), Blake2bHash()), dh)
s = dh.generate_keypair(PrivateKey(bytes.fromhex(s_priv)))
initiator = role == "initiator"
rs = dh.create_public(bytes.fromhex(rs_pub)) if initiator else None
hs.initialize(IKHandshakePattern(), initiator, bytes.fromhex(prologue), s=s, rs=rs)
if initiator:
    buf = bytearray()
    hs.write_message(bytes.fromhex(payload), buf)
    out(buf)
    pl = bytearray()
    c1, c2 = hs.read_message(inp(), pl)
    out(pl)
    send, recv = c1, c2
else:
    pl = bytearray()
    hs.read_message(inp(), pl)
    out(pl)
    out(hs.rs.data)
    buf = bytearray()
    c1, c2 = hs.write_message(bytes.fromhex(payload), buf)
    out(buf)
    send, recv = c2, c1
for line in sys.stdin:
    op, _, data = line.strip().partition(" ")
    data = bytes.fromhex(data)
    if op == "E":
        out(send.encrypt_with_ad(b"", data))
    else:
        try:
            out(recv.decrypt_with_ad(b"", data))
        except Exception:
            sys.stdout.write("ERR\n")
            sys.stdout.flush()
)PY";

// A child process running the script, with its standard input and output on pipes. Send and Recv
// carry one line each, and a test must read every line the script writes, in order, or later
// answers are taken for earlier ones.
class PyPeer {
 public:
  PyPeer(const fs::path& script, std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child gives up its copies of our pipe ends. If it kept in[1], its own standard input
    // would stay open and its read loop would not end.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The program path becomes argv[0] and the script argv[1], so Python sees the caller's
    // arguments from sys.argv[1] on.
    args.insert(args.begin(), {"/usr/bin/python3", script.string()});
    // These pointers lead into the strings of `args`, which therefore must not change between here
    // and the spawn. posix_spawn needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Our copies of the child's ends are closed too. With out[1] still open here, Recv would wait
    // forever after the child has died instead of meeting the end of the pipe.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~PyPeer() {
    // Closing its input ends the script's loop, so this has to come before waitpid, which would
    // otherwise wait for a child that waits for us.
    fclose(to_);
    fclose(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
    // An uncaught Python exception gives a non-zero status and a signal makes WIFEXITED false, so
    // either one fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python peer failed";
  }
  void Send(const std::string& line) {
    fputs((line + "\n").c_str(), to_);
    // A pipe stream is buffered. Without the flush the line could stay here while both programs
    // wait for each other.
    fflush(to_);
  }
  // Returns the line without its newline, or whatever arrived before the pipe ended. The script
  // writes an empty payload as a bare newline, which gives "".
  std::string Recv() {
    std::string line;
    int ch;
    while ((ch = fgetc(from_)) != EOF && ch != '\n') line += char(ch);
    return line;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class NoiseInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/noise_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    script_ = dir_ / "peer.py";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(script_) << kPeerScript;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, script_;
};

// `cipher_name` must agree with `cipher`: the script takes "AESGCM" for AES and any other name for
// ChaCha20-Poly1305.
struct InteropCase {
  Cipher cipher;
  const char* cipher_name;
  Bytes prologue;
  Bytes p1, p2;
};

// Between them the cases have empty and non-empty prologues and payloads, and for AES also
// payloads of a few thousand bytes.
const std::vector<InteropCase> kCases = {
    {Cipher::kChaChaPoly, "ChaChaPoly", {}, B("first write of the initiator"), {}},
    {Cipher::kAESGCM, "AESGCM", {}, B("first write of the initiator"), B("responder answers")},
    {Cipher::kChaChaPoly, "ChaChaPoly", B("prologue"), {}, B("x")},
    {Cipher::kAESGCM, "AESGCM", B("prologue"), Bytes(3000, 7), Bytes(2000, 9)},
};

TEST_F(NoiseInterop, OurInitiatorAgainstDissononceResponder) {
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.cipher_name);
    const Transcript want = InProcess(tc.cipher, tc.prologue, tc.p1, tc.p2);
    // The arguments follow the order in which the script unpacks sys.argv. A responder has no
    // remote static key to give, so that place is "".
    PyPeer py(script_, {"responder", tc.cipher_name, kBobPriv, kRespEphPriv, "", ToHex(tc.prologue),
                        ToHex(tc.p2)});
    auto hs = HandshakeState::New(InitiatorConfig(tc.cipher, tc.prologue));
    ASSERT_TRUE(hs);
    Bytes msg1, payload;
    ASSERT_FALSE(hs->WriteMessage(tc.p1, &msg1));
    EXPECT_EQ(ToHex(msg1), ToHex(want.msg1));
    py.Send(ToHex(msg1));
    // On message 1 the script writes three lines: the decrypted payload, the static key it
    // learned, and message 2.
    EXPECT_EQ(py.Recv(), ToHex(tc.p1));
    EXPECT_EQ(py.Recv(), kAlicePub);
    const std::string msg2 = py.Recv();
    EXPECT_EQ(msg2, ToHex(want.msg2));
    ASSERT_FALSE(hs->ReadMessage(Unhex(msg2), &payload));
    EXPECT_EQ(payload, tc.p2);
    auto t = hs->Split();
    ASSERT_TRUE(t);
    for (size_t k = 0; k < kToResponder.size(); ++k) {
      Bytes c;
      ASSERT_FALSE(t->send.Encrypt({}, kToResponder[k], &c));
      py.Send("D " + ToHex(c));
      EXPECT_EQ(py.Recv(), ToHex(kToResponder[k]));
      py.Send("E " + ToHex(kToInitiator[k]));
      const std::string reply = py.Recv();
      EXPECT_EQ(reply, ToHex(want.to_initiator[k]));
      Bytes p;
      EXPECT_FALSE(t->recv.Decrypt({}, Unhex(reply), &p));
      EXPECT_EQ(p, kToInitiator[k]);
    }
    // A tampered message is refused by the peer too.
    Bytes c;
    // This is the fourth message in this direction, under nonce 3 on both sides, so the flipped
    // bit alone makes the peer refuse it.
    ASSERT_FALSE(t->send.Encrypt({}, B("last"), &c));
    c[0] ^= 1;
    py.Send("D " + ToHex(c));
    EXPECT_EQ(py.Recv(), "ERR");
  }
}

TEST_F(NoiseInterop, DissononceInitiatorAgainstOurResponder) {
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.cipher_name);
    const Transcript want = InProcess(tc.cipher, tc.prologue, tc.p1, tc.p2);
    PyPeer py(script_, {"initiator", tc.cipher_name, kAlicePriv, kInitEphPriv, kBobPub,
                        ToHex(tc.prologue), ToHex(tc.p1)});
    Config cfg = ResponderConfig(tc.cipher, tc.prologue);
    int validated = 0;
    // The validator sees message 1 exactly as it was sent, and an empty Error lets the read go on.
    // The lambda refers to `validated` and `want`, which are declared before `hs` and so outlive
    // it.
    cfg.first_message_validator = [&](std::span<const uint8_t> m) {
      ++validated;
      EXPECT_EQ(ToHex(m), ToHex(want.msg1));
      return errs::Error();
    };
    auto hs = HandshakeState::New(std::move(cfg));
    ASSERT_TRUE(hs);
    const std::string msg1 = py.Recv();
    EXPECT_EQ(msg1, ToHex(want.msg1));
    Bytes payload, msg2;
    ASSERT_FALSE(hs->ReadMessage(Unhex(msg1), &payload));
    EXPECT_EQ(validated, 1);
    EXPECT_EQ(payload, tc.p1);
    EXPECT_EQ(ToHex(hs->PeerStatic()), kAlicePub);
    ASSERT_FALSE(hs->WriteMessage(tc.p2, &msg2));
    EXPECT_EQ(ToHex(msg2), ToHex(want.msg2));
    py.Send(ToHex(msg2));
    EXPECT_EQ(py.Recv(), ToHex(tc.p2));
    auto t = hs->Split();
    ASSERT_TRUE(t);
    for (size_t k = 0; k < kToResponder.size(); ++k) {
      // Here the peer is the initiator, so its encryptions are compared with to_responder and ours
      // are what it must decrypt to kToInitiator.
      py.Send("E " + ToHex(kToResponder[k]));
      const std::string c = py.Recv();
      EXPECT_EQ(c, ToHex(want.to_responder[k]));
      Bytes p, out;
      EXPECT_FALSE(t->recv.Decrypt({}, Unhex(c), &p));
      EXPECT_EQ(p, kToResponder[k]);
      ASSERT_FALSE(t->send.Encrypt({}, kToInitiator[k], &out));
      py.Send("D " + ToHex(out));
      EXPECT_EQ(py.Recv(), ToHex(kToInitiator[k]));
    }
  }
}

// Two in-process sides with fresh random keys.
struct Pair {
  HandshakeState i, r;
};

// The initiator gets the responder's public key in advance, as IK requires. `ephemeral` stays
// empty on both sides, so each run uses new ones.
Pair NewPair(Cipher cipher) {
  auto rs = KeyPair::Generate();
  auto is = KeyPair::Generate();
  Config rc;
  rc.suite.cipher = cipher;
  rc.static_keypair = *rs;
  Config ic;
  ic.suite.cipher = cipher;
  ic.initiator = true;
  ic.static_keypair = *is;
  ic.peer_static.assign(rs->public_key.begin(), rs->public_key.end());
  return Pair{*HandshakeState::New(ic), *HandshakeState::New(rc)};
}

// Runs both messages with empty payloads, returns the initiator's transport and stores the
// responder's in *responder. It uses up the one Split each side has.
Transport Handshake(Pair& p, Transport* responder) {
  Bytes m1, m2, pl;
  EXPECT_FALSE(p.i.WriteMessage({}, &m1));
  EXPECT_FALSE(p.r.ReadMessage(m1, &pl));
  EXPECT_FALSE(p.r.WriteMessage({}, &m2));
  EXPECT_FALSE(p.i.ReadMessage(m2, &pl));
  *responder = *p.r.Split();
  return *p.i.Split();
}

TEST(Noise, TransportLimitsAndNonces) {
  for (Cipher cipher : {Cipher::kChaChaPoly, Cipher::kAESGCM}) {
    Pair p = NewPair(cipher);
    Transport r;
    Transport i = Handshake(p, &r);
    Bytes big(kMaxPlaintext, 0xAB), c, out;
    ASSERT_FALSE(i.send.Encrypt({}, big, &c));
    EXPECT_EQ(c.size(), kMaxPlaintext + kTagLen);
    ASSERT_FALSE(r.recv.Decrypt({}, c, &out));
    EXPECT_EQ(out, big);
    EXPECT_EQ(i.send.Nonce(), 1u);
    EXPECT_EQ(r.recv.Nonce(), 1u);

    // One byte over the limit must leave no trace: nothing is appended and the nonce stays at 1.
    Bytes too_big(kMaxPlaintext + 1), c2;
    EXPECT_TRUE(kError.Has(i.send.Encrypt({}, too_big, &c2)));
    EXPECT_TRUE(c2.empty());
    EXPECT_EQ(i.send.Nonce(), 1u);
    // The longest valid ciphertext is 65535 + 16 = 65551 bytes, so 65552 is one too many, and the
    // 15 bytes below cannot even hold a tag.
    too_big.resize(kMaxPlaintext + kTagLen + 1);
    EXPECT_TRUE(kError.Has(r.recv.Decrypt({}, too_big, &out)));
    EXPECT_TRUE(kError.Has(r.recv.Decrypt({}, Bytes(kTagLen - 1), &out)));

    // Messages out of order fail: each nonce is used once, in sequence.
    Bytes a, b;
    ASSERT_FALSE(i.send.Encrypt({}, B("a"), &a));
    ASSERT_FALSE(i.send.Encrypt({}, B("b"), &b));
    out.clear();
    // "a" was encrypted under nonce 1 and "b" under nonce 2, while the receiver stands at 1. The
    // failed attempt leaves it there, so "a" and then "b" still pass.
    EXPECT_TRUE(r.recv.Decrypt({}, b, &out));
    EXPECT_FALSE(r.recv.Decrypt({}, a, &out));
    EXPECT_FALSE(r.recv.Decrypt({}, b, &out));
    EXPECT_EQ(out, B("ab"));

    // The last nonce value is reserved.
    i.send.SetNonce(UINT64_MAX);
    EXPECT_TRUE(kError.Has(i.send.Encrypt({}, B("x"), &c2)));
  }
}

TEST(Noise, TamperedMessagesFail) {
  for (Cipher cipher : {Cipher::kChaChaPoly, Cipher::kAESGCM}) {
    // Message 1: a flip anywhere (ephemeral key, encrypted static key, payload, tag) fails.
    for (size_t pos : {0, 31, 32, 60, 79, 80, 90, 95, 100}) {
      Pair p = NewPair(cipher);
      Bytes m1, pl;
      // Message 1 is 32 bytes of ephemeral key, 48 of encrypted static key with its tag, 5 of
      // payload and 16 of tag: 101 bytes, so position 100 is the last.
      ASSERT_FALSE(p.i.WriteMessage(B("hello"), &m1));
      ASSERT_LT(pos, m1.size());
      m1[pos] ^= 0x04;
      EXPECT_TRUE(kError.Has(p.r.ReadMessage(m1, &pl))) << "pos " << pos;
      EXPECT_TRUE(pl.empty());
      // A flip below 80 hits the ephemeral or the encrypted static key, so no peer key may be
      // reported. From 80 on the static key has already been decrypted when the payload fails.
      EXPECT_TRUE(p.r.PeerStatic().empty() || pos >= 80);
      // The failed handshake stays failed.
      Bytes m2;
      EXPECT_TRUE(p.r.WriteMessage({}, &m2));
      EXPECT_TRUE(m2.empty());
    }
    // Message 2.
    for (size_t pos : {0, 31, 32, 33, 49}) {
      Pair p = NewPair(cipher);
      Bytes m1, m2, pl;
      ASSERT_FALSE(p.i.WriteMessage({}, &m1));
      ASSERT_FALSE(p.r.ReadMessage(m1, &pl));
      // Message 2 is 32 bytes of ephemeral key, 2 of payload and 16 of tag, so position 49 is the
      // last.
      ASSERT_FALSE(p.r.WriteMessage(B("hi"), &m2));
      ASSERT_LT(pos, m2.size());
      // At position 31 this is the top bit of the ephemeral key, which X25519 ignores. The shared
      // secrets come out unchanged, and the flip is noticed because the key's bytes also go into
      // the handshake hash.
      m2[pos] ^= 0x80;
      EXPECT_TRUE(kError.Has(p.i.ReadMessage(m2, &pl))) << "pos " << pos;
      EXPECT_FALSE(p.i.Split());
    }
    // Transport: a flipped bit fails and leaves the nonce, so the genuine message still passes.
    Pair p = NewPair(cipher);
    Transport r;
    Transport i = Handshake(p, &r);
    Bytes c, out;
    ASSERT_FALSE(i.send.Encrypt({}, B("transport message"), &c));
    // The ciphertext has 17 + 16 = 33 bytes, or 264 bits, which gives 21 flips. As 13 and 8 share
    // no factor, the position within the byte varies: bit 13 is bit 5 of byte 1, bit 26 is bit 2
    // of byte 3.
    for (size_t bit = 0; bit < c.size() * 8; bit += 13) {
      Bytes bad = c;
      bad[bit / 8] ^= uint8_t(1 << (bit % 8));
      EXPECT_TRUE(kError.Has(r.recv.Decrypt({}, bad, &out))) << "bit " << bit;
      EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(r.recv.Nonce(), 0u);
    EXPECT_FALSE(r.recv.Decrypt({}, c, &out));
    EXPECT_EQ(out, B("transport message"));
  }
}

TEST(Noise, LowOrderEphemeralKeyIsRefused) {
  for (Cipher cipher : {Cipher::kChaChaPoly, Cipher::kAESGCM}) {
    Pair p = NewPair(cipher);
    Bytes m1, pl;
    ASSERT_FALSE(p.i.WriteMessage(B("x"), &m1));
    std::fill(m1.begin(), m1.begin() + 32, 0);  // the identity point: an all-zero shared secret
    // X25519 maps this point to zeros for every private key, so the exchange would add no secret.
    // The read must fail and hand out no payload.
    EXPECT_TRUE(kError.Has(p.r.ReadMessage(m1, &pl)));
    EXPECT_TRUE(pl.empty());
  }
}

TEST(Noise, WrongResponderKeyFailsAtResponder) {
  Pair p = NewPair(Cipher::kChaChaPoly);
  // The defaults, responder and ChaCha20-Poly1305, match the pair above, so the static key is the
  // only thing that differs.
  Config other;
  other.static_keypair = *KeyPair::Generate();
  auto wrong = HandshakeState::New(other);
  Bytes m1, pl;
  ASSERT_FALSE(p.i.WriteMessage(B("secret"), &m1));
  EXPECT_TRUE(kError.Has(wrong->ReadMessage(m1, &pl)));
  EXPECT_TRUE(pl.empty());
}

TEST(Noise, FirstMessageValidatorErrorFailsTheRead) {
  Pair p = NewPair(Cipher::kAESGCM);
  Config rc;
  rc.static_keypair = *KeyPair::Generate();
  rc.suite.cipher = Cipher::kAESGCM;
  const errs::Error replay = errs::New("replayed first message");
  int calls = 0;
  rc.first_message_validator = [&](std::span<const uint8_t>) {
    ++calls;
    return replay;
  };
  Config ic;
  ic.initiator = true;
  ic.suite.cipher = Cipher::kAESGCM;
  ic.static_keypair = *KeyPair::Generate();
  ic.peer_static.assign(rc.static_keypair.public_key.begin(), rc.static_keypair.public_key.end());
  auto i = HandshakeState::New(ic);
  auto r = HandshakeState::New(rc);
  Bytes m1, pl;
  ASSERT_FALSE(i->WriteMessage(B("payload"), &m1));
  errs::Error err = r->ReadMessage(m1, &pl);
  // The caller must be able to recognise the validator's own error in what ReadMessage returns.
  EXPECT_TRUE(errs::Is(err, replay));
  EXPECT_EQ(calls, 1);
  // The payload was already decrypted when the validator ran, yet a refused message must not
  // deliver it.
  EXPECT_TRUE(pl.empty());
  // The handshake has ended, so the second read fails before it gets to the validator and `calls`
  // stays at 1.
  EXPECT_TRUE(r->ReadMessage(m1, &pl));
  EXPECT_EQ(calls, 1);
}

TEST(Noise, MisuseIsRefused) {
  Config ic;
  ic.initiator = true;
  ic.static_keypair = *KeyPair::Generate();
  auto no_key = HandshakeState::New(ic);  // no responder key
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(kError.Has(no_key.error()));
  ic.peer_static = Bytes(31);
  EXPECT_FALSE(HandshakeState::New(ic));
  Config rc;
  rc.static_keypair = *KeyPair::Generate();
  rc.peer_static = Bytes(32);
  EXPECT_FALSE(HandshakeState::New(rc));  // the responder learns it from message 1
  rc.peer_static.clear();
  // One changed bit, and the public key no longer belongs to the private key.
  rc.static_keypair.public_key[5] ^= 1;
  auto mismatched = HandshakeState::New(rc);  // not a key pair
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(kError.Has(mismatched.error()));

  Pair p = NewPair(Cipher::kChaChaPoly);
  Bytes m, pl;
  EXPECT_TRUE(p.r.WantsWrite() == false && p.i.WantsWrite());
  EXPECT_TRUE(kError.Has(p.r.WriteMessage({}, &m)));          // responder speaks second
  EXPECT_TRUE(kError.Has(p.i.ReadMessage(Bytes(100), &pl)));  // initiator writes first
  // The shortest message 1 has an empty payload: 32 + 48 + 16 = 96 bytes.
  EXPECT_TRUE(kError.Has(p.r.ReadMessage(Bytes(95), &pl)));   // shorter than message 1 can be
  // A new pair, because a failed ReadMessage ends its handshake.
  p = NewPair(Cipher::kChaChaPoly);
  EXPECT_FALSE(p.i.Split());
  // Refusing an oversized payload does not end the handshake: the same pair completes it just
  // below.
  EXPECT_TRUE(kError.Has(p.i.WriteMessage(Bytes(kMaxPlaintext + 1), &m)));
  EXPECT_TRUE(m.empty());
  Transport r;
  Handshake(p, &r);
  EXPECT_FALSE(p.i.Split());  // only once
  // IK has two messages, so there is no third to write.
  EXPECT_TRUE(kError.Has(p.i.WriteMessage({}, &m)));
}

TEST(Noise, HandshakeMessageSizes) {
  Pair p = NewPair(Cipher::kChaChaPoly);
  Bytes m1, m2, pl;
  ASSERT_FALSE(p.i.WriteMessage(Bytes(kMaxPlaintext, 1), &m1));
  EXPECT_EQ(m1.size(), 32 + 48 + kMaxPlaintext + 16);
  ASSERT_FALSE(p.r.ReadMessage(m1, &pl));
  EXPECT_EQ(pl.size(), kMaxPlaintext);
  ASSERT_FALSE(p.r.WriteMessage({}, &m2));
  // 32 bytes of ephemeral key and a 16-byte tag: an empty payload is still authenticated.
  EXPECT_EQ(m2.size(), 48u);
}

}  // namespace
}  // namespace noise
