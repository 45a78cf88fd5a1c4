/*
 * Runs the Noise IK handshake and the framed, encrypted stream that follows it. The first Read or
 * Write triggers Handshake, which sends message 1 as initiator or passes it to Respond as
 * responder, and then installs one cipher state for each direction. From then on Write cuts data
 * into chunks, encrypts and frames them, while Read decrypts one frame at a time into pending_ and
 * serves callers from there. A failed handshake is remembered in hs_err_ and returned by later
 * calls.
 */
#include "common/rpc/noise/noise.h"

#include <algorithm>
#include <cstring>

#include "common/pkcrypto/pkcrypto.h"
#include "platform/blake3/blake3.h"

namespace noise {

namespace {

// Fixes every node's Noise key: never change it.
constexpr std::string_view kKeyContext = "quarn-noise-static-key";
static_assert(kKeyContext.size() == 22);

// Frames are gathered and written once this much is pending.
constexpr size_t kFlushAt = 655360;

// Fills buf completely or fails. An end of stream before the first byte is passed on as it is;
// after some bytes it becomes "unexpected EOF", as when 2 of the 4 header bytes arrive.
errs::Error ReadFull(net::Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && errs::Is(n.error(), errs::Eof())) return errs::New("unexpected EOF");
      return n.error();
    }
    got += *n;
  }
  return {};
}

}  // namespace

errs::Result<Config> ProtoToConfig(pb::NoiseProtocol proto) {
  Config c;
  c.pattern = Pattern::kIK;
  switch (proto) {
    case pb::NoiseProtocol_NOISE_UNSET:
      return errs::Unexpected(errs::New("unset noise protocol"));
    case pb::NoiseProtocol_NOISE_IK_25519_CHACHAPOLY_BLAKE2B:
      c.suite.cipher = Cipher::kChaChaPoly;
      return c;
    case pb::NoiseProtocol_NOISE_IK_25519_AESGCM_BLAKE2B:
      c.suite.cipher = Cipher::kAESGCM;
      return c;
  }
  return errs::Unexpected(errs::Newf("unknown noise protocol {}", pb::String(proto)));
}

errs::Result<Config> GenerateServerConf(pb::NoiseProtocol proto, const identity::FullIdentity& ident) {
  auto conf = ProtoToConfig(proto);
  if (!conf) return errs::Unexpected(conf.error());
  conf->initiator = false;
  // The derivation runs over the PKCS#8 bytes of the identity key, so a different encoding of the
  // same key would give the node a different Noise key.
  auto der = pkcrypto::MarshalPKCS8(ident.Key);
  if (!der) return errs::Unexpected(kError.Wrap(der.error()));
  std::array<uint8_t, kDHLen> priv{};
  blake3::DeriveKey(kKeyContext, *der, priv);
  auto kp = KeyPair::FromPrivate(priv);
  std::fill(priv.begin(), priv.end(), 0);
  if (!kp) return errs::Unexpected(kError.Wrap(kp.error()));
  conf->static_keypair = *kp;
  return conf;
}

// Appends, so several frames can gather in one buffer. A 300-byte message gets the header 80 00 01
// 2C; the three length bytes are what limits a message to 16777215 bytes.
errs::Error AppendFrame(std::vector<uint8_t>& buf, std::span<const uint8_t> msg) {
  if (msg.size() > kMaxFrameLength) return errs::Newf("message too large: {}", msg.size());
  buf.push_back(0x80);
  buf.push_back(static_cast<uint8_t>(msg.size() >> 16));
  buf.push_back(static_cast<uint8_t>(msg.size() >> 8));
  buf.push_back(static_cast<uint8_t>(msg.size()));
  buf.insert(buf.end(), msg.begin(), msg.end());
  return {};
}

errs::Result<size_t> FrameLength(std::span<const uint8_t, kFrameHeader> hdr) {
  if (hdr[0] != 0x80) return errs::Unexpected(errs::New("unknown message header"));
  size_t len = (size_t{hdr[1]} << 16) | (size_t{hdr[2]} << 8) | hdr[3];
  // No Noise message is longer; refuse before allocating for a peer's length.
  if (len > kMaxMessage) return errs::Unexpected(errs::Newf("message too large: {}", len));
  return len;
}

errs::Result<Accepted> Respond(const Config& config, std::span<const uint8_t> m1,
                               const ResponderFirstMessageValidator& validator, const std::string& addr) {
  auto hs = HandshakeState::New(config);
  if (!hs) return errs::Unexpected(hs.error());
  Accepted a;
  if (auto err = hs->ReadMessage(m1, &a.payload)) return errs::Unexpected(err);
  // Runs once message 1 has decrypted and before a reply exists, and gets the message as received,
  // not its payload.
  if (validator) {
    if (auto err = validator(addr, m1)) return errs::Unexpected(err);
  }
  std::vector<uint8_t> msg;
  if (auto err = hs->WriteMessage({}, &msg)) return errs::Unexpected(err);
  if (auto err = AppendFrame(a.reply, msg)) return errs::Unexpected(err);
  auto tr = hs->Split();
  if (!tr) return errs::Unexpected(tr.error());
  a.transport = std::move(*tr);
  auto ps = hs->PeerStatic();
  a.peer_static.assign(ps.begin(), ps.end());
  return a;
}

// Starts past the handshake: with hs_done_ set, Read and Write go straight to the ciphers, and any
// payload of message 1 is the first data Read returns.
Conn::Conn(std::unique_ptr<net::Conn> conn, Accepted accepted)
    : conn_(std::move(conn)), timeout_(0), peer_static_(std::move(accepted.peer_static)),
      recv_(std::move(accepted.transport.recv)), pending_(std::move(accepted.payload)),
      send_(std::move(accepted.transport.send)) {
  config_.initiator = false;
  hs_done_.store(true);
}

Conn::Conn(std::unique_ptr<net::Conn> conn, Config config, ResponderFirstMessageValidator validator,
           std::chrono::milliseconds handshake_timeout)
    : conn_(std::move(conn)), config_(std::move(config)), validator_(std::move(validator)), timeout_(handshake_timeout) {}

Conn::~Conn() = default;

std::vector<uint8_t> Conn::PeerStatic() {
  std::lock_guard lock(hs_mu_);
  return peer_static_;
}

errs::Result<std::vector<uint8_t>> Conn::ReadFrame() {
  uint8_t hdr[4];
  if (auto err = ReadFull(*conn_, hdr)) return errs::Unexpected(err);
  auto len = FrameLength(hdr);
  if (!len) return errs::Unexpected(len.error());
  std::vector<uint8_t> msg(*len);
  if (auto err = ReadFull(*conn_, msg)) return errs::Unexpected(err);
  return msg;
}

errs::Error Conn::Handshake(std::span<const uint8_t> first, size_t* consumed) {
  if (consumed) *consumed = 0;
  std::lock_guard lock(hs_mu_);
  // Concurrent first calls queue on the lock. A later one gets the stored result with consumed
  // still 0, so all its data goes out as transport messages.
  if (hs_done_.load()) return hs_err_;
  // A peer that stalls the handshake has its connection closed.
  std::optional<context::Context> tctx;
  std::optional<context::CancelFunc> cancel;
  std::optional<context::Registration> reg;
  if (timeout_.count() > 0) {
    auto [c, f] = context::WithTimeout(context::Background(), timeout_);
    tctx.emplace(c);
    cancel.emplace(std::move(f));
    // The close only wakes the handshake, which reports the deadline itself (below).
    reg.emplace(tctx->OnDone([this] { (void)conn_->Close(); }));
  }
  auto run = [&]() -> errs::Error {
    auto hs = HandshakeState::New(config_);
    if (!hs) return hs.error();
    std::vector<uint8_t> payload;
    std::vector<uint8_t> out;
    if (config_.initiator) {
      // Message 1 carries the first bytes of the caller's data: of a 100000-byte Write, 65535 go
      // here and Write sends the other 34465 after the handshake.
      size_t n = std::min(first.size(), kMaxPlaintext);
      std::vector<uint8_t> msg;
      if (auto err = hs->WriteMessage(first.first(n), &msg)) return err;
      if (auto err = AppendFrame(out, msg)) return err;
      auto w = conn_->Write(out);
      if (!w) return w.error();
      if (consumed) *consumed = n;
      auto m2 = ReadFrame();
      if (!m2) return m2.error();
      if (auto err = hs->ReadMessage(*m2, &payload)) return err;
    } else {
      auto m1 = ReadFrame();
      if (!m1) return m1.error();
      auto a = Respond(config_, *m1, validator_, conn_->RemoteAddr());
      if (!a) return a.error();
      auto w = conn_->Write(a->reply);
      if (!w) return w.error();
      peer_static_ = std::move(a->peer_static);
      // hs_mu_ is already held, so the order is hs_mu_ first, then these two. Read and Write
      // therefore call Handshake before taking their own lock; the reverse would deadlock.
      std::scoped_lock l(read_mu_, write_mu_);
      recv_ = std::move(a->transport.recv);
      send_ = std::move(a->transport.send);
      pending_ = std::move(a->payload);
      pos_ = 0;
      return {};
    }
    auto tr = hs->Split();
    if (!tr) return tr.error();
    auto ps = hs->PeerStatic();
    peer_static_.assign(ps.begin(), ps.end());
    {
      std::scoped_lock l(read_mu_, write_mu_);
      recv_ = std::move(tr->recv);
      send_ = std::move(tr->send);
      pending_ = std::move(payload);
      pos_ = 0;
    }
    return {};
  };
  hs_err_ = run();
  // The callback is dropped before the cancel, because cancelling also ends the context and would
  // otherwise close a connection whose handshake succeeded.
  reg.reset();
  if (cancel) (*cancel)();
  if (tctx && tctx->Done() && hs_err_) hs_err_ = errs::Wrap("noise handshake", context::DeadlineExceeded());
  if (hs_err_) (void)conn_->Close();  // best effort: the handshake error is the one to report
  // Set last: Read and Write look at hs_err_ without the lock once they see this flag, so the
  // error has to be final by then.
  hs_done_.store(true);
  return hs_err_;
}

errs::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (!hs_done_.load()) {
    if (auto err = Handshake({}, nullptr)) return errs::Unexpected(err);
  } else if (hs_err_) {
    return errs::Unexpected(hs_err_);
  }
  std::lock_guard lock(read_mu_);
  // One message can serve several reads: 1000 decrypted bytes read through a 400-byte buffer come
  // out as 400, 400 and 200, and only then is the next frame read.
  while (pos_ >= pending_.size()) {
    auto frame = ReadFrame();
    if (!frame) return errs::Unexpected(frame.error());
    pending_.clear();
    pos_ = 0;
    if (auto err = recv_.Decrypt({}, *frame, &pending_)) return errs::Unexpected(err);
    // An empty transport message is skipped.
  }
  size_t n = std::min(buf.size(), pending_.size() - pos_);
  std::memcpy(buf.data(), pending_.data() + pos_, n);
  pos_ += n;
  return n;
}

errs::Result<size_t> Conn::Write(std::span<const uint8_t> data) {
  size_t consumed = 0;
  if (!hs_done_.load()) {
    if (auto err = Handshake(data, &consumed)) return errs::Unexpected(err);
  } else if (hs_err_) {
    return errs::Unexpected(hs_err_);
  }
  std::lock_guard lock(write_mu_);
  out_.clear();
  for (size_t off = consumed; off < data.size();) {
    size_t n = std::min(data.size() - off, kMaxPlaintext);
    ct_.clear();
    if (auto err = send_.Encrypt({}, data.subspan(off, n), &ct_)) return errs::Unexpected(err);
    if (auto err = AppendFrame(out_, ct_)) return errs::Unexpected(err);
    off += n;
    // A full chunk makes a frame of 65555 bytes: 65535 of data, a 16-byte tag and the 4-byte
    // header. Nine give 589995 and stay in the buffer; the tenth gives 655550 and triggers the
    // write.
    if (out_.size() > kFlushAt) {
      auto w = conn_->Write(out_);
      if (!w) return errs::Unexpected(w.error());
      out_.clear();
    }
  }
  if (!out_.empty()) {
    auto w = conn_->Write(out_);
    if (!w) return errs::Unexpected(w.error());
  }
  return data.size();
}

errs::Result<std::unique_ptr<net::Conn>> Listener::Accept(const context::Context& ctx) {
  auto c = inner_.Accept(ctx);
  if (!c) return errs::Unexpected(c.error());
  // No handshake here: it waits for the first Read or Write, so a slow peer does not hold up the
  // accept loop.
  return std::unique_ptr<net::Conn>(std::make_unique<Conn>(std::move(*c), config_, validator_, timeout_));
}

}  // namespace noise
