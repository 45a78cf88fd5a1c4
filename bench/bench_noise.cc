// Noise IK: a full handshake, and transport encryption of the largest plaintext pieces.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/noise/noise.h"

namespace {

struct Peers {
  noise::Config initiator, responder;
};

// The responder's key pair must exist before the initiator is finished: in the IK pattern the
// initiator knows the responder's static public key before the first message, hence the copy into
// peer_static. Both sides need the same cipher.
Peers MakePeers(noise::Cipher cipher) {
  Peers p;
  p.responder.suite.cipher = cipher;
  p.responder.static_keypair = *noise::KeyPair::Generate();
  p.initiator.suite.cipher = cipher;
  p.initiator.initiator = true;
  p.initiator.static_keypair = *noise::KeyPair::Generate();
  p.initiator.peer_static.assign(p.responder.static_keypair.public_key.begin(),
                                 p.responder.static_keypair.public_key.end());
  return p;
}

// Both states are made anew in each iteration, so the time covers setup, the two IK messages and
// both Split calls. The static keys are made once, outside the loop.
void BM_Handshake(benchmark::State& state, noise::Cipher cipher) {
  Peers p = MakePeers(cipher);
  std::vector<uint8_t> m1, m2, pl;
  for (auto _ : state) {
    auto i = noise::HandshakeState::New(p.initiator);
    auto r = noise::HandshakeState::New(p.responder);
    m1.clear();
    m2.clear();
    pl.clear();
    // Each call returns an error that tests true, so the chain stops at the first failure. The
    // order is fixed: a side can read only what the other has just written.
    if (i->WriteMessage({}, &m1) || r->ReadMessage(m1, &pl) || r->WriteMessage({}, &m2) ||
        i->ReadMessage(m2, &pl)) {
      state.SkipWithError("handshake failed");
      return;
    }
    benchmark::DoNotOptimize(i->Split());
    benchmark::DoNotOptimize(r->Split());
  }
}

// The handshake is done once, ahead of the loop. An iteration encrypts and decrypts one message,
// yet its bytes are counted once, so the rate is for the round trip.
void BM_Transport(benchmark::State& state, noise::Cipher cipher) {
  Peers p = MakePeers(cipher);
  auto i = noise::HandshakeState::New(p.initiator);
  auto r = noise::HandshakeState::New(p.responder);
  std::vector<uint8_t> m1, m2, pl;
  (void)i->WriteMessage({}, &m1);
  (void)r->ReadMessage(m1, &pl);
  (void)r->WriteMessage({}, &m2);
  (void)i->ReadMessage(m2, &pl);
  auto ti = i->Split();
  auto tr = r->Split();
  std::vector<uint8_t> plain(size_t(state.range(0)), 0x5A), cipher_text, out;
  for (auto _ : state) {
    cipher_text.clear();
    out.clear();
    // The initiator's send state pairs with the responder's recv state. Their nonces advance
    // together, so each message must be decrypted once and in order.
    if (ti->send.Encrypt({}, plain, &cipher_text) || tr->recv.Decrypt({}, cipher_text, &out)) {
      state.SkipWithError("transport failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(BM_Handshake, chachapoly, noise::Cipher::kChaChaPoly);
BENCHMARK_CAPTURE(BM_Handshake, aesgcm, noise::Cipher::kAESGCM);
BENCHMARK_CAPTURE(BM_Transport, chachapoly, noise::Cipher::kChaChaPoly)->Arg(1024)->Arg(65535);
BENCHMARK_CAPTURE(BM_Transport, aesgcm, noise::Cipher::kAESGCM)->Arg(1024)->Arg(65535);

}  // namespace
