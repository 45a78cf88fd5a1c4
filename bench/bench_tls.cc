// Peer verification, mutual TLS 1.3 handshakes and revocation writes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/peertls/tlsopts/tlsopts.h"
#include "platform/tls/socket.h"
#include "private/kvstore/boltdb/boltdb.h"
#include "private/kvstore/redis/redis.h"
#include "private/revocation/revocation.h"
#include "testutil/certs.h"

namespace {

// Measures the TLS layer from single steps up to whole connections, then the revocation store
// beneath it. Handshakes and record exchange take their two sides from Configs, which ties both
// configurations to one revocation database. The revocation benchmarks share one Put loop over
// different backends, and the last one leaves revocations out and writes to the key-value store
// directly. The file-backed databases live in a new directory from this function, whose caller
// closes the database and then deletes the directory.
std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-tls-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Goes through PEM text, so the identity is parsed from encoded certificates and key instead of
// being assembled from the chain's objects.
identity::FullIdentity Ident(const testutil::Chain& chain) {
  return identity::FullIdentityFromPEM(chain.ChainPEM(), chain.KeyPEM()).value();
}

void BM_VerifyPeerFunc(benchmark::State& state) {
  testutil::Chain chain = testutil::NewChain();
  // The chain check is the only one in the list, and the raw certificates are prepared once, so
  // the loop times verification alone.
  auto verify = peertls::VerifyPeerFunc({peertls::VerifyPeerCertChains});
  auto raw = chain.Raw();
  for (auto _ : state) {
    errs::Error err = verify(raw, {});
    if (err) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_VerifyPeerFunc);

// Full mutual handshakes with P-256 identities: both sides run their verification steps, the
// server with revocations on over an LMDB database.
// A server and a client configuration of two P-256 identities, revocations on over LMDB.
struct Configs {
  // Members are initialized in the order they are declared: dir must stay ahead of db, whose path
  // is built from it, and both are ready before the constructor body uses db.
  std::string dir = TempDir();
  std::shared_ptr<revocation::DB> db = revocation::OpenDB(context::Context(), "bolt://" + dir + "/rev.db").value();
  std::shared_ptr<tls::Config> server_cfg, client_cfg;
  Configs() {
    tlsopts::Config cfg;
    // The identities are generated on the spot, so there is no whitelist that could name their
    // CAs.
    cfg.UsePeerCAWhitelist = false;
    testutil::Chain server_chain = testutil::NewChain();
    testutil::Chain client_chain = testutil::NewChain();
    server_cfg = tlsopts::NewOptions(Ident(server_chain), cfg, db).value()->ServerTLSConfig().value();
    // The node ID comes from the CA certificate of the server's chain, not from its leaf. The
    // client configuration is made for exactly this ID, so it belongs to this one server identity.
    quarn::NodeID server_id = identity::NodeIDFromCert(server_chain.ca).value();
    client_cfg = tlsopts::NewOptions(Ident(client_chain), cfg, db).value()->ClientTLSConfig(server_id).value();
  }
  // Closes the database before its files are deleted.
  ~Configs() {
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_MutualHandshakeTLS13(benchmark::State& state) {
  Configs c;
  auto& server_cfg = c.server_cfg;
  auto& client_cfg = c.client_cfg;
  for (auto _ : state) {
    // A connection shakes hands once, so each iteration needs a new pair. Creating the sockets,
    // the connections and the thread is therefore part of the measured time.
    auto pair = tls::SocketPair().value();
    auto server = tls::Conn::Server(std::move(pair.first), server_cfg);
    auto client = tls::Conn::Client(std::move(pair.second), client_cfg);
    errs::Error server_err;
    // Each side waits for messages from the other, so the two handshakes cannot run one after the
    // other on a single thread. server_err is written by this thread and may be read only after
    // the join.
    std::thread t([&] { server_err = server->Handshake(context::Context()); });
    errs::Error client_err = client->Handshake(context::Context());
    t.join();
    if (server_err || client_err) state.SkipWithError((server_err ? server_err : client_err).Text().c_str());
  }
  // kIsRate divides by the elapsed time: 500 iterations in 2 seconds show as 250.
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MutualHandshakeTLS13)->UseRealTime();

// One call's records on established engines, no I/O: the client's request (95 bytes of
// plaintext, a unary Push) encrypted, fed to the server and read; the server's answer (34
// bytes) back the same way. What TLS costs a call on each side besides the socket.
void BM_EngineCallRecords(benchmark::State& state) {
  Configs c;
  tls::Engine server(c.server_cfg), client(c.client_cfg);
  std::vector<uint8_t> wire;
  // Carries handshake bytes between the engines by hand, client first, until both are complete.
  // Results of single steps are ignored; a handshake that fails or stalls uses up the ten rounds
  // and is caught by the check after the loop.
  for (int i = 0; i < 10 && !(server.Complete() && client.Complete()); ++i) {
    (void)client.Handshake();
    wire.clear();
    client.TakeOutput(wire);
    server.Feed(wire);
    (void)server.Handshake();
    wire.clear();
    server.TakeOutput(wire);
    client.Feed(wire);
  }
  if (!server.Complete() || !client.Complete()) return state.SkipWithError("handshake");
  // plain has room for far more than either message, so one Read can return a message whole.
  std::vector<uint8_t> request(95, 7), answer(34, 9), plain(16384);
  for (auto _ : state) {
    wire.clear();
    if (client.Write(request)) return state.SkipWithError("client write");
    client.TakeOutput(wire);
    server.Feed(wire);
    // A short read counts as a failure too: the 95 bytes must come out in one piece.
    if (auto n = server.Read(plain); !n || *n != request.size()) return state.SkipWithError("server read");
    wire.clear();
    if (server.Write(answer)) return state.SkipWithError("server write");
    server.TakeOutput(wire);
    client.Feed(wire);
    if (auto n = client.Read(plain); !n || *n != answer.size()) return state.SkipWithError("client read");
  }
}
BENCHMARK(BM_EngineCallRecords);

// Each Put stores a strictly newer revocation: signature check, read, compare-and-swap.
void RevocationPut(benchmark::State& state, revocation::DB& db) {
  testutil::Chain chain = testutil::NewChain();
  pkcrypto::PublicKey revoked = testutil::NewKey().Public();
  auto certs = chain.Certs();
  // Never reset between batches, so timestamps keep rising: the first batch holds 1 to 256, the
  // second starts at 257.
  int64_t ts = 1;
  std::vector<pkcrypto::Extension> batch;
  size_t next = 0;
  for (auto _ : state) {
    // Also true on the first pass, when both are 0. Signing the 256 extensions happens with the
    // clock stopped, so only the Put is timed.
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 256; i++) batch.push_back(testutil::RevocationExtension(chain.ca_key, ts++, revoked));
      next = 0;
      state.ResumeTiming();
    }
    errs::Error err = db.Put(context::Context(), certs, batch[next++]);
    if (err) state.SkipWithError(err.Text().c_str());
  }
}

void BM_RevocationPutLMDB(benchmark::State& state) {
  std::string dir = TempDir();
  auto db = revocation::OpenDB(context::Context(), "bolt://" + dir + "/rev.db").value();
  RevocationPut(state, *db);
  (void)db->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RevocationPutLMDB);

void BM_RevocationPutRedis(benchmark::State& state) {
  const char* addr = std::getenv("QUARN_TEST_REDIS_ADDR");
  if (addr == nullptr || addr[0] == '\0') {
    state.SkipWithError("QUARN_TEST_REDIS_ADDR is not set");
    // After SkipWithError the state loop ends without running its body.
    for (auto _ : state) {
    }
    return;
  }
  // The URL selects database 3, which is flushed below before the run, so the address must not
  // name a server that keeps needed data there.
  auto db = revocation::OpenDB(context::Context(), std::string("redis://") + addr + "?db=3");
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    for (auto _ : state) {
    }
    return;
  }
  (void)std::static_pointer_cast<redis::Client>((*db)->TestGetStore())->FlushDB(context::Context());
  RevocationPut(state, **db);
}
BENCHMARK(BM_RevocationPutRedis);

// The store alone: concurrent Puts share committed write transactions.
void BM_BoltPut(benchmark::State& state) {
  // Static because every benchmark thread runs this function and all must reach the same store.
  // Thread 0 opens and closes it; the library holds the threads at the start and the end of the
  // state loop until all have arrived, so the others may touch store only inside the loop.
  static std::string dir;
  static std::shared_ptr<boltdb::Client> store;
  if (state.thread_index() == 0) {
    dir = TempDir();
    store = boltdb::Client::New(dir + "/kv.db", "b").value();
  }
  // The thread index keeps the keys apart: the fifth Put of thread 3 writes key-3-4, and no thread
  // overwrites another's entry.
  std::string key = "key-" + std::to_string(state.thread_index()) + "-";
  std::string value(180, 'v');
  int64_t n = 0;
  for (auto _ : state) {
    errs::Error err = store->Put(context::Context(), key + std::to_string(n++), value);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  if (state.thread_index() == 0) {
    (void)store->Close();
    store.reset();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_BoltPut)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
