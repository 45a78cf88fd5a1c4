/*
 * Dials TCP connections, adds a mux header and TLS where asked, and races several kinds of
 * connector against each other. A process-wide registry holds named factories with priorities;
 * NewHybridConnector builds one connector from each, and a dial runs the eligible ones in parallel
 * and keeps the successful connection with the highest priority. A TCP connection is built in
 * layers: the dialled connection, close tracking, pacing, header, then TLS. Per-dial choices such
 * as the forced kind or background QoS travel in the context, so they must be set on it before
 * dialling.
 */
#include "common/rpc/connector.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/netutil/netutil.h"
#include "common/socket/socket.h"
#include "platform/metrics/metrics.h"
#include "vrel/vrelmigrate/vrelmigrate.h"

namespace rpc {

const errs::Class kError("rpc");

namespace {

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("common/rpc");
  return scope;
}

struct Registry {
  std::mutex mu;
  std::vector<CandidateConnectorType> entries;
};

// Built on first use, so static initialisers elsewhere may register in any order, and left
// allocated so that it outlives static destruction. The tcp entry is added here and therefore
// comes before every registered one.
Registry& TheRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry();
    reg->entries.push_back({"tcp", [] { return std::shared_ptr<Connector>(NewDefaultTCPConnector()); }, 10});
    return reg;
  }();
  return *r;
}

// Context keys are told apart by address, not by value, so each key needs an object of its own
// even though all hold 0.
const int kForcedKindKey = 0;
const int kBackgroundQoSKey = 0;
const int kFastOpenMultidialKey = 0;

// A missing value and a value of another type both read as false.
bool BoolValue(const context::Context& ctx, const void* key) {
  const std::any* v = ctx.Value(key);
  if (v == nullptr) return false;
  const bool* b = std::any_cast<bool>(v);
  return b != nullptr && *b;
}

// -1 means no override; 0 and 1 force the setting off or on.
std::atomic<int> g_linger_override{-1};

}  // namespace

// Matches whole strings only: "yes", "tRue" or "1 " count as false, and so does a null pointer.
bool ParseLingerZero(const char* value) {
  if (value == nullptr) return false;
  std::string_view s(value);
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

// A known name is overwritten in place and keeps its position, so registering "tcp" replaces the
// built-in entry instead of adding a second. Hybrid connectors already built keep the connectors
// they have.
void RegisterCandidateConnectorType(std::string name, ConnectorFactory factory, int priority) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (auto& e : r.entries) {
    if (e.name == name) {
      e.factory = std::move(factory);
      e.priority = priority;
      return;
    }
  }
  r.entries.push_back({std::move(name), std::move(factory), priority});
}

// Returns a copy, so the caller can run the factories with the mutex released; a factory that
// registers another type then does not deadlock.
std::vector<CandidateConnectorType> CandidateConnectorTypes() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  return r.entries;
}

context::Context WithForcedKind(const context::Context& ctx, std::string kind) {
  return context::WithValue(ctx, &kForcedKindKey, std::move(kind));
}

// An empty result means that no kind is forced and every connector may take part.
std::string ForcedKind(const context::Context& ctx) {
  const std::any* v = ctx.Value(&kForcedKindKey);
  if (v == nullptr) return {};
  const std::string* s = std::any_cast<std::string>(v);
  return s == nullptr ? std::string() : *s;
}

context::Context WithBackgroundQoS(const context::Context& ctx, bool on) {
  return context::WithValue(ctx, &kBackgroundQoSKey, on);
}
bool BackgroundQoS(const context::Context& ctx) { return BoolValue(ctx, &kBackgroundQoSKey); }

context::Context WithTCPFastOpenMultidial(const context::Context& ctx, bool on) {
  return context::WithValue(ctx, &kFastOpenMultidialKey, on);
}
bool TCPFastOpenMultidial(const context::Context& ctx) { return BoolValue(ctx, &kFastOpenMultidialKey); }

// The override is looked at on each call, but the environment is read only once, at the first call
// that finds no override; later changes to the variable have no effect.
bool LingerZero() {
  int o = g_linger_override.load();
  if (o >= 0) return o == 1;
  static const bool env = ParseLingerZero(std::getenv("QUARN_RPC_SET_LINGER_0"));
  return env;
}

void SetLingerZeroForTesting(bool on) { g_linger_override.store(on ? 1 : 0); }

// --- TimedConn ---

void TimedConn::Pace(std::chrono::steady_clock::time_point start, size_t n) const {
  // Must be above 0, since it is the divisor below; Read and Write return before pacing otherwise.
  // For n = 1000 bytes at 1000000 bytes a second the transfer should take 1 ms, so if 0.4 ms have
  // passed the thread sleeps for the other 0.6 ms.
  const int64_t rate = rate_.Int64();
  // n * 1e9 / rate in whole nanoseconds, in floating point so that large n cannot overflow.
  auto expected = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(n) * 1e9 / static_cast<double>(rate)));
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed < expected) std::this_thread::sleep_for(expected - elapsed);
}

// Pacing comes after the transfer and blocks the calling thread. Time spent waiting for data
// counts towards the expected duration, so a slow peer causes no extra delay, and a failed read
// returns at once.
errs::Result<size_t> TimedConn::Read(std::span<uint8_t> buf) {
  if (rate_.Int64() <= 0) return conn_->Read(buf);
  auto start = std::chrono::steady_clock::now();
  auto n = conn_->Read(buf);
  if (n) Pace(start, *n);
  return n;
}

errs::Result<size_t> TimedConn::Write(std::span<const uint8_t> data) {
  if (rate_.Int64() <= 0) return conn_->Write(data);
  auto start = std::chrono::steady_clock::now();
  auto n = conn_->Write(data);
  if (n) Pace(start, *n);
  return n;
}

// --- TCPConnector ---

std::shared_ptr<TCPConnector> NewDefaultTCPConnector(DialFunc provided) {
  auto c = std::make_shared<TCPConnector>(std::move(provided));
  c->TCPUserTimeout = std::chrono::minutes(15);
  // Zero makes TimedConn pass reads and writes straight through.
  c->TransferRate = 0;
  c->SendVRELMuxHeader = true;
  return c;
}

// Every failure ends the metrics task with the same error it returns. The connection handed back
// is wrapped for close tracking and pacing whichever way it was dialled.
errs::Result<std::unique_ptr<net::Conn>> TCPConnector::LowLevelDial(const context::Context& ctx,
                                                                    std::string_view address) {
  auto task = Mon().GetFunc("lowLevelDial", {{"kind", provided_ ? "provided" : "standard"}}).Start();
  std::unique_ptr<net::Conn> conn;
  // A provided dial function replaces the whole socket set-up: neither the QoS settings nor the
  // linger option below are applied to its connection.
  if (provided_) {
    auto c = provided_(ctx, "tcp", address);
    if (!c) {
      auto err = kError.Wrap(c.error());
      task.Done(err);
      return errs::Unexpected(err);
    }
    conn = std::move(*c);
  } else {
    sockets::ExtendedDialer d;
    d.LowPrioCongestionControl = BackgroundQoS(ctx);
    d.LowEffortQoS = BackgroundQoS(ctx);
    d.TCPFastOpenConnect = false;
    auto c = d.DialContext(ctx, "tcp", address);
    if (!c) {
      auto err = kError.Wrap(c.error());
      task.Done(err);
      return errs::Unexpected(err);
    }
    if (LingerZero()) {
      // Linger on with a timeout of 0 makes close drop unsent data and reset the connection
      // instead of shutting it down in the normal way.
      struct linger lg{1, 0};
      if (::setsockopt((*c)->Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
        // The braced list is evaluated left to right, so errno is turned into text before Close
        // can overwrite it.
        auto err = errs::Combine({kError.Newf("set linger: {}", std::strerror(errno)), kError.Wrap((*c)->Close())});
        task.Done(err);
        return errs::Unexpected(err);
      }
    }
    conn = std::move(*c);
  }
  task.Done();
  return std::unique_ptr<net::Conn>(
      std::make_unique<TimedConn>(netutil::TrackClose(std::move(conn)), TransferRate));
}

errs::Result<std::unique_ptr<net::Conn>> TCPConnector::DialContextUnencryptedUnprefixed(const context::Context& ctx,
                                                                                        std::string_view address) {
  return LowLevelDial(ctx, address);
}

// DialContext starts TLS on top of this result, so the header layer sits beneath the encryption.
errs::Result<std::unique_ptr<net::Conn>> TCPConnector::DialContextUnencrypted(const context::Context& ctx,
                                                                              std::string_view address) {
  auto c = DialContextUnencryptedUnprefixed(ctx, address);
  if (!c) return c;
  if (!SendVRELMuxHeader) return c;
  return vrelmigrate::NewHeaderConn(std::move(*c), std::string(vrelmigrate::VRELHeader));
}

errs::Result<std::unique_ptr<ConnectorConn>> TCPConnector::DialContext(const context::Context& ctx,
                                                                        std::shared_ptr<const tls::Config> config,
                                                                        std::string_view address) {
  auto task = Mon().GetFunc("TCPConnector.DialContext").Start();
  auto raw = DialContextUnencrypted(ctx, address);
  if (!raw) {
    auto err = kError.Wrap(raw.error());
    task.Done(err);
    return errs::Unexpected(err);
  }
  // Taken before the move below, which empties raw; tls::Conn then owns the object and this
  // pointer only borrows it.
  net::Conn* underlying = raw->get();
  auto conn = tls::Conn::Client(std::move(*raw), std::move(config));
  if (errs::Error err = conn->Handshake(ctx)) {
    // The TLS connection owns the socket: closing the one beneath sends no alert. Best effort:
    // the handshake error is the one to report.
    (void)underlying->Close();
    err = kError.Wrap(err);
    task.Done(err);
    return errs::Unexpected(err);
  }
  task.Done();
  // The wrapper receives conn as the owner and underlying as a borrowed pointer, which is valid
  // only as long as conn keeps that object alive.
  return std::unique_ptr<ConnectorConn>(std::make_unique<TLSConnWrapper>(std::move(conn), underlying));
}

// --- HybridConnector ---

std::shared_ptr<HybridConnector> NewHybridConnector() {
  auto h = std::make_shared<HybridConnector>();
  for (auto& t : CandidateConnectorTypes()) h->AddCandidateConnector(t.name, t.factory(), t.priority);
  return h;
}

// Names are unique: adding one that exists swaps its connector and priority but keeps its place in
// the list, which PickUnencrypted searches from the front.
void HybridConnector::AddCandidateConnector(std::string name, std::shared_ptr<Connector> connector, int priority) {
  for (auto& c : connectors_) {
    if (c.name == name) {
      c.connector = std::move(connector);
      c.priority = priority;
      return;
    }
  }
  connectors_.push_back({std::move(name), std::move(connector), priority});
}

void HybridConnector::RemoveCandidateConnector(std::string_view name) {
  for (auto it = connectors_.begin(); it != connectors_.end(); ++it) {
    if (it->name == name) {
      connectors_.erase(it);
      return;
    }
  }
}

// Reaches only connectors in the list now that implement the setter; others are skipped silently,
// and one added later does not inherit the rate.
void HybridConnector::SetTransferRate(memory::Size rate) {
  for (auto& c : connectors_) {
    if (auto* s = dynamic_cast<TransferRateSetter*>(c.connector.get())) s->SetTransferRate(rate);
  }
}

void HybridConnector::SetSendVRELMuxHeader(bool enabled) {
  for (auto& c : connectors_) {
    if (auto* s = dynamic_cast<VRELMuxHeaderSetter*>(c.connector.get())) s->SetSendVRELMuxHeader(enabled);
  }
}

// Runs one thread per eligible connector and collects a report from each before returning, so the
// call lasts as long as its slowest attempt. The first success cancels the rest, which keeps that
// wait short if the connectors heed their context.
errs::Result<std::unique_ptr<ConnectorConn>> HybridConnector::DialContext(const context::Context& ctx,
                                                                           std::shared_ptr<const tls::Config> config,
                                                                           std::string_view address) {
  auto task = Mon().GetFunc("HybridConnector.DialContext").Start();
  auto fail = [&](errs::Error err) {
    task.Done(err);
    return errs::Unexpected(err);
  };
  if (!config) return fail(kError.New("tls config is not set"));
  const std::string forced = ForcedKind(ctx);

  // Holds pointers into connectors_, so that list must not be changed while a dial is running.
  std::vector<const Candidate*> taking;
  for (const auto& c : connectors_) {
    if (forced.empty() || c.name == forced) taking.push_back(&c);
  }
  if (taking.empty()) {
    Mon().GetMeter("hybrid_connector_no_attempts").Mark();
    return fail(errs::New("no connectors available for connection"));
  }

  auto [dctx, cancel] = context::WithCancel(ctx);
  struct Report {
    std::unique_ptr<ConnectorConn> conn;
    errs::Error err;
    const Candidate* cand;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Report> reports;  // guarded by mu, in arrival order
  std::vector<std::thread> tasks;
  tasks.reserve(taking.size());
  std::string addr(address);
  for (const Candidate* c : taking) {
    // Each attempt gets its own configuration reference; configurations are immutable here, so
    // sharing the one object is the clone.
    tasks.emplace_back([&, c, dctx = dctx] {
      auto r = c->connector->DialContext(dctx, config, addr);
      Report rep{nullptr, {}, c};
      if (r) {
        rep.conn = std::move(*r);
      } else {
        rep.err = errs::WithCause(fmt::format("{} connector failed: {}", c->name, r.error().Text()), r.error());
      }
      // The report is filled in before the lock is taken, so the mutex covers only the append and
      // the wake-up.
      std::lock_guard lock(mu);
      reports.push_back(std::move(rep));
      cv.notify_one();
    });
  }

  std::unique_ptr<ConnectorConn> kept;
  const Candidate* kept_cand = nullptr;
  // Starting at 0 means that only a candidate with a priority above 0 can have its connection
  // kept.
  int kept_priority = 0;
  std::vector<errs::Error> failures;
  size_t taken = 0;
  while (taken < tasks.size()) {
    Report rep;
    {
      std::unique_lock lock(mu);
      // The condition compares counts, so a report that arrived before the wait, or several behind
      // a single wake-up, is not missed.
      cv.wait(lock, [&] { return reports.size() > taken; });
      rep = std::move(reports[taken]);
    }
    taken++;
    // Failures are only collected here: they are returned if no connection is kept and dropped
    // otherwise.
    if (rep.err) {
      failures.push_back(rep.err);
      continue;
    }
    // Attempts still running are told to stop, but one that had already connected still reports a
    // success and is compared below.
    cancel();
    // Priority decides, not arrival. If a connection of priority 10 arrives first and one of 20
    // follows, the first is closed and replaced; in the opposite order the 10 is closed. On a tie
    // the earlier one stays.
    if (rep.cand->priority > kept_priority) {
      // The losers of the race are dropped unused; how their close went does not matter.
      if (kept) (void)kept->Close();
      kept = std::move(rep.conn);
      kept_cand = rep.cand;
      kept_priority = rep.cand->priority;
    } else {
      (void)rep.conn->Close();
    }
  }
  // All reports are in, but a thread may still be leaving its lambda, so the joins must come
  // before mu, cv and reports go out of scope.
  for (auto& t : tasks) t.join();
  // Needed for the case where nothing succeeded and the loop never cancelled the derived context.
  cancel();

  // Nonzero exactly when a connection was kept, so kept_cand is not null here.
  if (kept_priority != 0) {
    Mon().GetMeter(fmt::format("hybrid_connector_established_{}_connection", kept_cand->name)).Mark();
    task.Done();
    return kept;
  }
  Mon().GetMeter("hybrid_connector_established_no_connection").Mark();
  return fail(errs::Combine(failures));
}

// Takes the first match in list order and ignores priority, since unencrypted dials are not raced.
// With a forced kind only that name is considered, and the result is null if it cannot dial
// unencrypted.
UnencryptedConnector* HybridConnector::PickUnencrypted(const context::Context& ctx) const {
  const std::string forced = ForcedKind(ctx);
  for (const auto& c : connectors_) {
    if (!forced.empty() && c.name != forced) continue;
    if (auto* u = dynamic_cast<UnencryptedConnector*>(c.connector.get())) return u;
  }
  return nullptr;
}

errs::Result<std::unique_ptr<net::Conn>> HybridConnector::DialContextUnencrypted(const context::Context& ctx,
                                                                                 std::string_view address) {
  // The pointer is borrowed from connectors_, which keeps the connector alive during the dial.
  UnencryptedConnector* u = PickUnencrypted(ctx);
  if (u == nullptr) return errs::Unexpected(kError.New("unable to do unencrypted dial"));
  return u->DialContextUnencrypted(ctx, address);
}

errs::Result<std::unique_ptr<net::Conn>> HybridConnector::DialContextUnencryptedUnprefixed(const context::Context& ctx,
                                                                                           std::string_view address) {
  UnencryptedConnector* u = PickUnencrypted(ctx);
  if (u == nullptr) return errs::Unexpected(kError.New("unable to do unencrypted dial"));
  return u->DialContextUnencryptedUnprefixed(ctx, address);
}

}  // namespace rpc
