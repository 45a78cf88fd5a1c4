/*
 * Drives the queue server from its byte budgets and flag bindings through to real clients over TLS
 * on loopback. A server test fills a config, builds the server with NewWorkq and moves it into a
 * Running, whose thread serves until Stop cancels the context and joins; Close comes after that.
 * The port is bound as soon as NewWorkq returns, so the address can be read before the server
 * runs. Capture stands in for the log output and TempFile for whitelist files on disk. Calls
 * returning errs::Error are checked with EXPECT_FALSE, because an error converts to true.
 */
#include "satellite/workqserver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "platform/net/listen.h"
#include "satellite/workq/convert.h"
#include "satellite/workq/server/whitelist.h"
#include "satellite/workq/workqueue/arena.h"
#include "testutil/certs.h"
#include "testutil/workqclient/process.h"
#include "testutil/workqclient/workqclient.h"

namespace satellite {
namespace {

namespace fs = std::filesystem;

// Collects entries as "LEVEL name message key=value ...".
class Capture : public logger::Core {
 public:
  // Accepting each level keeps debug lines in the capture, and several tests look for exactly
  // those.
  bool Enabled(logger::Level) const override { return true; }
  // The three leading parts are joined by single spaces, so an entry from an unnamed logger shows
  // two spaces after its level, as in "debug  initializing job queue". Expected prefixes must keep
  // that double space.
  void Write(const logger::Entry& e, std::span<const logger::Field> ctx, std::span<const logger::Field> fields) override {
    std::string line = std::string(logger::LevelName(e.level)) + " " + std::string(e.logger_name) + " " +
                       std::string(e.message);
    // Context fields come before the entry's own fields, which fixes the order a test has to spell
    // out.
    for (auto part : {ctx, fields}) {
      for (const auto& f : part) line += " " + f.key + "=" + logger::FieldText(f.value);
    }
    // The line is built from locals first, so the lock covers just the append.
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  // Matches from the start of a line, so a test can stop before a tail that varies, such as the
  // system's error text.
  bool Has(const std::string& prefix) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  // Guards lines: the server's thread may log while the test thread searches.
  std::mutex mu;
  std::vector<std::string> lines;
};

// A chain that does not parse is recorded as a failure of the test that asked for it.
identity::FullIdentity IdentityOf(const testutil::Chain& chain) {
  auto ident = identity::FullIdentityFromPEM(chain.ChainPEM(), chain.KeyPEM());
  EXPECT_TRUE(ident.has_value()) << ident.error().Text();
  return *ident;
}

// The test defaults: loopback port 0, no allow-list, small budgets.
WorkqConfig TestConfig() {
  WorkqConfig c;
  // Port 0 lets the system pick a free port, so tests don't collide; the real one is read back
  // through Addr().
  c.ListenAddress = "127.0.0.1:0";
  // At 72 bytes a job this is room for 1024 jobs, the limit below is 4096 jobs and the release
  // threshold 1024 jobs.
  c.InitAlloc = 72 * 1024;
  c.MaxMemPerPlacement = 72 * 4096;
  c.MemReleaseThreshold = 72 * 1024;
  c.RetryAfter = timeutil::Duration(std::chrono::hours(1));
  // With the whitelist on, the freshly generated client identities would be refused.
  c.TLS.UsePeerCAWhitelist = false;
  c.TLS.Extensions.Revocation = false;
  // An empty address means no debug listener; DebugAddr() then returns "".
  c.Debug.Addr = "";
  return c;
}

std::shared_ptr<revocation::DB> NoRevocations() { return std::make_shared<revocation::DB>(); }

// A built server running in a thread until Stop.
struct Running {
  // Still owned here after Stop, so that tests can call Close on it or destroy it at a moment they
  // choose.
  std::unique_ptr<WorkqServer> peer;
  context::Context ctx;
  context::CancelFunc cancel;
  std::thread thread;
  // Written by the server thread and read only after join, which is what makes the plain field
  // sufficient.
  errs::Error run_err;

  // The thread captures this, so a Running must stay at its address until Stop. It starts in the
  // body, once peer, ctx and cancel are all set.
  explicit Running(std::unique_ptr<WorkqServer> p) : peer(std::move(p)) {
    std::tie(ctx, cancel) = context::WithCancel(context::Background());
    thread = std::thread([this] { run_err = peer->Run(ctx); });
  }
  // Must be called exactly once before the Running is destroyed: a std::thread that is still
  // joinable ends the process in its destructor, and a second join throws. Returns what Run
  // returned.
  errs::Error Stop() {
    cancel();
    thread.join();
    return run_err;
  }
};

// A client of a running server, with a fresh identity; it checks the server's node ID.
std::unique_ptr<workqclient::Client> DialRunning(const Running& run) {
  // Passing the expected node ID makes the dial fail if some other server answers at that address.
  auto client = workqclient::Client::Dial(context::Background(), run.peer->Addr(),
                                          IdentityOf(testutil::NewChain()), run.peer->Identity().ID);
  EXPECT_TRUE(client.has_value()) << client.error().Text();
  // Null after a failed dial, so callers assert on the pointer before using it.
  return client ? std::move(*client) : nullptr;
}

// Bytes become jobs by dividing by 72 and rounding down.
TEST(ElementCounts, Budgets) {
  WorkqConfig c;
  ASSERT_FALSE(c.InitAlloc.Set("2GiB"));
  ASSERT_FALSE(c.MaxMemPerPlacement.Set("4GiB"));
  ASSERT_FALSE(c.MemReleaseThreshold.Set("100MiB"));
  auto d = ElementCountsOf(c);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  // 2 GiB is 2147483648 bytes, and divided by 72 that is 29826161.8, so the fraction is dropped. 4
  // GiB gives 59652323.6 and 100 MiB gives 1456355.6 in the same way.
  EXPECT_EQ(d->InitialCapacity, 29826161u);
  EXPECT_EQ(d->MaxItems, 59652323u);
  EXPECT_EQ(d->ReleaseThreshold, 1456355u);

  // Only negative budgets are refused. 0 keeps its meaning (no limit, release at once); room
  // and a limit below one job become one job.
  struct Case {
    // Budgets in bytes; the want fields below are in jobs. For example 72 * 10 + 71 = 791 bytes
    // hold 10 whole jobs, and 143 bytes hold 1.
    int64_t init, max, release;
    // Compared as a prefix, and it names the setting at fault, so a negative value in one field
    // can't pass as an error about another.
    std::string error;  // "" = accepted
    uint64_t want_init, want_max, want_release;
  } cases[] = {
      {100, 100, 100, "", 1, 1, 1},
      {72, 143, 144, "", 1, 1, 2},
      {72 * 10 + 71, 72 * 20, 72 * 30, "", 10, 20, 30},
      {71, 100, 100, "", 1, 1, 1},
      {0, 0, 0, "", 1, 0, 0},
      {1, 1, 1, "", 1, 1, 0},
      {100, 0, 71, "", 1, 0, 0},
      {100, -1, 100, "invalid max-mem-per-placement: ", 0, 0, 0},
      {100, 100, -1, "invalid mem-release-threshold: ", 0, 0, 0},
      {-72, 100, 100, "invalid init-alloc: ", 0, 0, 0},
  };
  // The three counts treat a quotient of 0 differently. An initial 71 bytes is raised to 1 job, a
  // limit of 1 byte is raised to 1 job while 0 stays 0 for no limit, and a release threshold of 71
  // bytes simply becomes 0.
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.init << " " << tc.max << " " << tc.release);
    WorkqConfig w;
    w.InitAlloc = tc.init;
    w.MaxMemPerPlacement = tc.max;
    w.MemReleaseThreshold = tc.release;
    auto got = ElementCountsOf(w);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->InitialCapacity, tc.want_init);
      EXPECT_EQ(got->MaxItems, tc.want_max);
      EXPECT_EQ(got->ReleaseThreshold, tc.want_release);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Text().starts_with(tc.error)) << got.error().Text();
    }
  }
  // Pins the whole message once, including how the refused size is printed.
  WorkqConfig negative;
  negative.InitAlloc = -1;
  EXPECT_EQ(ElementCountsOf(negative).error().Text(), "invalid init-alloc: -1 B is negative");
}

// Budgets of 0 and below one job, set as the program sets them, give a server that takes and
// keeps jobs: its queues start with one element of room, grow, and have no limit.
TEST(NewWorkq, ZeroAndTinyBudgetsServe) {
  cli::FlagSet flags;
  WorkqConfig config;
  // Binding fills config with the test defaults and ties its fields to flag keys, so the Set calls
  // below write straight into config.
  auto b = cfgstruct::TryBind(flags, config, {cfgstruct::UseTestDefaults(), cfgstruct::ConfDir("/conf")});
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  for (auto [key, value] : {std::pair{"init-alloc", "1"}, {"max-mem-per-placement", "0"},
                            {"mem-release-threshold", "0"}, {"listen-address", "127.0.0.1:0"},
                            {"tls.use-peer-ca-whitelist", "false"}, {"tls.extensions.revocation", "false"},
                            {"debug.addr", ""}}) {
    // Checked first because the next line dereferences the result; a renamed key then fails with
    // its name.
    ASSERT_NE(b->Find(key), nullptr) << key;
    ASSERT_FALSE(b->Find(key)->Set(value)) << key;
  }
  auto server_chain = testutil::NewChain();
  auto peer = NewWorkq(logger::Nop(), IdentityOf(server_chain), std::nullopt, config, NoRevocations());
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  // One byte is less than a job, so the initial room is raised to 1, while the two zeros are kept
  // as they are.
  EXPECT_EQ((*peer)->Counts().InitialCapacity, 1u);
  EXPECT_EQ((*peer)->Counts().MaxItems, 0u);
  EXPECT_EQ((*peer)->Counts().ReleaseThreshold, 0u);
  Running run(std::move(*peer));
  auto ctx = context::Background();
  auto client = DialRunning(run);
  ASSERT_TRUE(client);
  // Far more than the single element of initial room, so the queue has to grow while it is being
  // filled.
  constexpr int kJobs = 300;
  for (int i = 0; i < kJobs; i++) {
    // Health rises strictly with i, from 0 to 0.299, so the order of the popped jobs can be
    // checked without ties.
    auto pushed = client->Push(ctx, workqclient::NewJob(2, 0.001 * i));
    ASSERT_TRUE(pushed.has_value()) << pushed.error().Text();
    ASSERT_TRUE(*pushed) << i;
  }
  auto len = client->Len(ctx, 2);
  ASSERT_TRUE(len.has_value()) << len.error().Text();
  EXPECT_EQ(len->RepairLength, kJobs) << "no job was pushed out by a limit";
  auto popped = client->Pop(ctx, kJobs);
  ASSERT_TRUE(popped.has_value()) << popped.error().Text();
  ASSERT_EQ(popped->Jobs.size(), static_cast<size_t>(kJobs));
  // A pop hands out the lowest health first, so neighbours must be strictly ascending.
  for (int i = 1; i < kJobs; i++) EXPECT_LT(popped->Jobs[i - 1].Health, popped->Jobs[i].Health);
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(run.Stop());
  EXPECT_FALSE(run.peer->Close());
}

// The listen address, the whitelist and the debug control switch depend on the mode; the budgets
// and the other checked values are the same in all three.
TEST(WorkqConfig, KeysAndDefaultsPerMode) {
  struct Case {
    cfgstruct::BindOption mode;
    std::string listen;
    bool whitelist;
    bool control;
  } cases[] = {
      {cfgstruct::UseReleaseDefaults(), ":15781", true, false},
      {cfgstruct::UseDevDefaults(), ":15781", false, true},
      {cfgstruct::UseTestDefaults(), ":0", false, true},
  };
  for (auto& tc : cases) {
    // New flags and config for each mode, so no value carries over from the previous one.
    cli::FlagSet flags;
    WorkqConfig c;
    auto b = cfgstruct::TryBind(flags, c, {tc.mode, cfgstruct::ConfDir("/conf")});
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(c.ListenAddress, tc.listen);
    // The shift is done in 64 bits because 2 << 30 is 2147483648, one more than a 32-bit int can
    // hold.
    EXPECT_EQ(c.InitAlloc.Int64(), int64_t{2} << 30);
    EXPECT_EQ(c.MaxMemPerPlacement.Int64(), int64_t{4} << 30);
    EXPECT_EQ(c.MemReleaseThreshold.Int64(), int64_t{100} << 20);
    EXPECT_EQ(c.RetryAfter, timeutil::Duration(std::chrono::hours(1)));
    EXPECT_EQ(c.TLS.UsePeerCAWhitelist, tc.whitelist);
    EXPECT_EQ(c.TLS.RevocationDBURL, "bolt:///conf/revocations.db");
    EXPECT_EQ(c.Debug.Addr, "127.0.0.1:0");
    EXPECT_EQ(c.Debug.Control, tc.control);
    for (const char* key : {"listen-address", "init-alloc", "max-mem-per-placement", "mem-release-threshold",
                            "retry-after", "tls.use-peer-ca-whitelist", "tls.extensions.revocation", "debug.addr"}) {
      EXPECT_NE(b->Find(key), nullptr) << key;
    }
    ASSERT_NE(b->Find("init-alloc"), nullptr);
    // Shows that the key is tied to the field itself and that sizes with a unit are parsed: "1KiB"
    // must arrive as 1024.
    ASSERT_FALSE(b->Find("init-alloc")->Set("1KiB"));
    EXPECT_EQ(c.InitAlloc.Int64(), 1024);
  }
}

// Follows one server through its life: build, serve, stop, close, and give its port back.
TEST(NewWorkq, ServesOverTLSWithoutDebugListener) {
  auto capture = std::make_shared<Capture>();
  logger::Logger log(capture);
  WorkqConfig config = TestConfig();
  auto server_chain = testutil::NewChain();
  auto peer = NewWorkq(log, IdentityOf(server_chain), std::nullopt, config, NoRevocations());
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  EXPECT_EQ((*peer)->DebugAddr(), "");
  // Both counts come from budgets of 72 * 1024 bytes, which is 1024 jobs each.
  EXPECT_TRUE(capture->Has("debug  initializing job queue elements_before_queue_resize=1024 "
                           "element_mem_release_threshold=1024"));
  // Copied now because the address is needed after the server has been destroyed.
  std::string addr = (*peer)->Addr();

  Running run(std::move(*peer));
  auto ctx = context::Background();
  auto client = DialRunning(run);
  ASSERT_TRUE(client);

  // Pushed out of order on purpose, so that the pop below proves sorting by health and not by
  // arrival.
  for (double health : {0.5, 0.1, 0.9}) {
    auto pushed = client->Push(ctx, workqclient::NewJob(7, health));
    ASSERT_TRUE(pushed.has_value()) << pushed.error().Text();
    EXPECT_TRUE(*pushed);
  }
  auto len = client->Len(ctx, 7);
  ASSERT_TRUE(len.has_value()) << len.error().Text();
  EXPECT_EQ(len->RepairLength, 3);
  auto stat = client->Stat(ctx, 7);
  ASSERT_TRUE(stat.has_value()) << stat.error().Text();
  ASSERT_FALSE(stat->Stats.empty());
  // Asks for two of the three jobs: 0.1 and 0.5 come back and 0.9 stays queued.
  auto popped = client->Pop(ctx, 2);
  ASSERT_TRUE(popped.has_value()) << popped.error().Text();
  ASSERT_EQ(popped->Jobs.size(), 2u);
  EXPECT_EQ(popped->Jobs[0].Health, 0.1);
  EXPECT_EQ(popped->Jobs[1].Health, 0.5);
  EXPECT_FALSE(client->Close());

  // Members started in order; the groups close them in reverse.
  EXPECT_TRUE(capture->Has("debug servers started items=[debug server]"));
  EXPECT_FALSE(run.Stop()) << "a cancelled context is a clean end";
  EXPECT_FALSE(run.peer->Close());
  // Destroyed before the dial below, so that a listener still held by the server would show up as
  // a successful connection.
  run.peer.reset();
  EXPECT_FALSE(net::DialTCP(addr).has_value()) << "the port is released";
}

// A client reads answers of up to 4 MiB. A Pop or Peek whose jobs would encode to more comes
// back with as many as fit; a pop removes only those, so the next one gets the rest.
TEST(NewWorkq, LargePopsAnswerWhatFitsAndKeepTheRest) {
  WorkqConfig config = TestConfig();
  // No limit: the default of 72 * 4096 bytes would hold only 4096 of the 100000 jobs.
  config.MaxMemPerPlacement = 0;
  auto peer = NewWorkq(logger::Nop(), IdentityOf(testutil::NewChain()), std::nullopt, config, NoRevocations());
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  constexpr int kJobs = 100000;  // about 5 MB of answer
  {
    // Fills the queue in process, before the server runs, which spares 100000 round trips. The
    // scope drops the queue handle before the server is moved.
    auto q = (*peer)->QueueMap().GetQueue(5);
    ASSERT_TRUE(q.has_value());
    for (int i = 0; i < kJobs; i++) {
      auto job = workq::ConvertJobFromProtobuf(workqclient::NewJob(5, 0.5));
      ASSERT_TRUE(job.has_value());
      // value_or(false) makes an insert that failed and one that was refused both stop the test.
      ASSERT_TRUE((*q)->Insert(*job).value_or(false));
    }
  }
  Running run(std::move(*peer));
  auto ctx = context::Background();
  auto client = DialRunning(run);
  ASSERT_TRUE(client);

  internalpb::WorkQueuePeekRequest peek_req;
  // Peek removes nothing, so it measures how many jobs fit in one answer without disturbing the
  // pop that follows.
  peek_req.Limit = kJobs;
  internalpb::WorkQueuePeekResponse peeked;
  ASSERT_FALSE(client->Call(ctx, "Peek", peek_req, peeked));
  const size_t fit = peeked.Jobs.size();
  EXPECT_GT(fit, 0u);
  EXPECT_LT(fit, static_cast<size_t>(kJobs));

  auto popped = client->Pop(ctx, kJobs);
  ASSERT_TRUE(popped.has_value()) << popped.error().Text();
  // The queue is unchanged since the peek and its jobs are built alike, so the same number must
  // fit again.
  EXPECT_EQ(popped->Jobs.size(), fit);
  auto len = client->Len(ctx, 5);
  ASSERT_TRUE(len.has_value()) << len.error().Text();
  EXPECT_EQ(len->RepairLength, kJobs - static_cast<int64_t>(fit)) << "nothing removed that was not sent";
  // About 5 MB in total less one answer of nearly 4 MiB leaves roughly 1 MB, so a second pop takes
  // all the rest.
  auto rest = client->Pop(ctx, kJobs);
  ASSERT_TRUE(rest.has_value()) << rest.error().Text();
  // The two pops add up to the number inserted, so no job was lost or sent twice between them.
  EXPECT_EQ(popped->Jobs.size() + rest->Jobs.size(), static_cast<size_t>(kJobs));
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(run.Stop());
  EXPECT_FALSE(run.peer->Close());
}

// A placement queue that cannot be made fails the request that needed it, and is logged; the
// next request for that placement tries again.
TEST(NewWorkq, QueueThatCannotBeMadeIsLogged) {
  auto capture = std::make_shared<Capture>();
  WorkqConfig config = TestConfig();
  auto peer = NewWorkq(logger::Logger(capture), IdentityOf(testutil::NewChain()), std::nullopt, config, NoRevocations());
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  // Armed after NewWorkq, so the one forced failure hits the mapping for placement 9 and nothing
  // earlier.
  workqueue::internal::FailNextMapsForTest(1);
  // Uses up the forced failure. The same call two lines down then succeeds, which shows that the
  // failed queue was not remembered.
  EXPECT_FALSE((*peer)->QueueMap().GetQueue(9).has_value());
  EXPECT_TRUE(capture->Has("error  cannot make placement queue placement=9 error=failed to mmap repair priority queue: "));
  EXPECT_TRUE((*peer)->QueueMap().GetQueue(9).has_value());
  EXPECT_FALSE((*peer)->Close());
}

// A busy debug port costs the server its debug endpoints but not its start: the failure is logged
// and the queue service still runs. The public port is treated differently, see StartFailures.
TEST(NewWorkq, DebugAddressInUse) {
  // Held until the end of the test, so the port stays taken while the server starts.
  auto taken = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  auto capture = std::make_shared<Capture>();
  WorkqConfig config = TestConfig();
  config.Debug.Addr = (*taken)->Addr();
  auto peer = NewWorkq(logger::Logger(capture), IdentityOf(testutil::NewChain()), logger::AtomicLevel(), config,
                       NoRevocations());
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  EXPECT_TRUE(capture->Has("debug  failed to start debug endpoints error="));
  EXPECT_EQ((*peer)->DebugAddr(), "");
  Running run(std::move(*peer));
  EXPECT_FALSE(run.Stop());
  EXPECT_FALSE(run.peer->Close());
}

using workqclient::HTTPGet;

// Covers the debug listener when it does start, and a shutdown while one of its connections is
// still open.
TEST(NewWorkq, DebugEndpointAndBoundedShutdown) {
  WorkqConfig config = TestConfig();
  config.Debug.Addr = "127.0.0.1:0";
  config.Debug.Control = true;
  auto peer = NewWorkq(logger::Nop(), IdentityOf(testutil::NewChain()), logger::AtomicLevel(), config, NoRevocations());
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  // Read before the server is moved into Running; with port 0 the number is known only from here.
  std::string debug_addr = (*peer)->DebugAddr();
  ASSERT_NE(debug_addr, "");
  Running run(std::move(*peer));
  std::string health = HTTPGet(debug_addr, "/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_NE(HTTPGet(debug_addr, "/control/").find("API Control Panel"), std::string::npos) << "the control title";

  // A request that never finishes (headers never end) must not hold the shutdown.
  auto stuck = net::DialTCP(debug_addr);
  ASSERT_TRUE(stuck.has_value());
  // The last CRLF just ends the Host line. The empty line that would end the headers is never
  // sent, so the request stays incomplete.
  std::string partial = "GET /health HTTP/1.1\r\nHost: x\r\n";
  ASSERT_TRUE((*stuck)->Write({reinterpret_cast<const uint8_t*>(partial.data()), partial.size()}).has_value());
  // Stop joins the server's thread, so a shutdown that waited for the stuck connection would hang
  // here.
  EXPECT_FALSE(run.Stop());
  EXPECT_FALSE(run.peer->Close());
}

// Each of these makes NewWorkq itself return an error, before there is anything to run or close.
TEST(NewWorkq, StartFailures) {
  auto chain = testutil::NewChain();
  {
    WorkqConfig config = TestConfig();
    config.MaxMemPerPlacement = -1;
    auto peer = NewWorkq(logger::Nop(), IdentityOf(chain), std::nullopt, config, NoRevocations());
    ASSERT_FALSE(peer.has_value());
    // The text from ElementCountsOf arrives without a prefix, whereas the whitelist error below is
    // wrapped once by the TLS options and again by NewWorkq.
    EXPECT_TRUE(peer.error().Text().starts_with("invalid max-mem-per-placement: ")) << peer.error().Text();
  }
  {
    WorkqConfig config = TestConfig();
    config.TLS.UsePeerCAWhitelist = true;
    config.TLS.PeerCAWhitelistPath = "/nonexistent/whitelist.pem";
    auto peer = NewWorkq(logger::Nop(), IdentityOf(chain), std::nullopt, config, NoRevocations());
    ASSERT_FALSE(peer.has_value());
    EXPECT_TRUE(peer.error().Text().starts_with(
        "failed to create TLS options: tlsopts: unable to find whitelist file /nonexistent/whitelist.pem: "))
        << peer.error().Text();
  }
  {
    auto taken = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(taken.has_value());
    WorkqConfig config = TestConfig();
    // Points the public listener at a port that is already bound.
    config.ListenAddress = (*taken)->Addr();
    auto peer = NewWorkq(logger::Nop(), IdentityOf(chain), std::nullopt, config, NoRevocations());
    EXPECT_FALSE(peer.has_value()) << "the public port is taken";
  }
}

// A file with the given text that exists as long as the object does, so it has to outlive the
// server or call that reads its path.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/workq-whitelist-XXXXXX";
    // mkstemp creates the file and replaces the X's in tmpl, so path may be taken from tmpl only
    // afterwards.
    int fd = mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the constructor returns.
    std::ofstream(path) << text;
  }
  ~TempFile() { fs::remove(path); }
  std::string path;
};

TEST(ApplyPeerCAWhitelist, Cases) {
  auto ident = IdentityOf(testutil::NewChain());
  // ApplyPeerCAWhitelist changes the options in place, so each case starts from new ones.
  auto fresh = [&] { return workqclient::ClientOptions(ident).value(); };
  {
    auto opts = fresh();
    size_t before = opts->VerificationFuncs.Server().size();
    // When switched off, the path isn't even opened: a missing file causes no error and the
    // options stay as they were.
    EXPECT_FALSE(server::ApplyPeerCAWhitelist(false, "/nonexistent", *opts));
    EXPECT_EQ(opts->VerificationFuncs.Server().size(), before);
    EXPECT_FALSE(opts->PeerCAWhitelist.has_value());
  }
  {
    auto opts = fresh();
    size_t before = opts->VerificationFuncs.Server().size();
    // An empty path selects the built-in list and adds one verification function for incoming
    // peers.
    EXPECT_FALSE(server::ApplyPeerCAWhitelist(true, "", *opts));
    ASSERT_TRUE(opts->PeerCAWhitelist.has_value());
    EXPECT_EQ(opts->PeerCAWhitelist->size(), 1u) << "the built-in certificate";
    EXPECT_EQ(opts->VerificationFuncs.Server().size(), before + 1);
  }
  {
    auto opts = fresh();
    auto err = server::ApplyPeerCAWhitelist(true, "/nonexistent/ca.pem", *opts);
    EXPECT_EQ(err.Text(),
              "unable to find whitelist file /nonexistent/ca.pem: open /nonexistent/ca.pem: No such file or directory");
  }
  {
    // Intact PEM framing around content that is no certificate, so the file can be read and the
    // failure comes from parsing.
    TempFile broken("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    auto opts = fresh();
    size_t before = opts->VerificationFuncs.Server().size();
    EXPECT_TRUE(server::ApplyPeerCAWhitelist(true, broken.path, *opts));
    // A failed call must not leave a half-installed check behind.
    EXPECT_EQ(opts->VerificationFuncs.Server().size(), before);
  }
}

// Peers whose CA a listed root signed get in; others are refused during the handshake. A list
// that holds no certificate refuses every peer, also those the server's own root signed.
TEST(NewWorkq, PeerCAWhitelistRefusesOtherPeers) {
  testutil::Root root = testutil::NewRoot();
  testutil::ChainOptions under_root;
  // Only a pointer is stored, so root has to live as long as chains are made from these options.
  under_root.root = &root;
  auto server_chain = testutil::NewChain(under_root);
  auto member = IdentityOf(testutil::NewChain(under_root));
  // Made without the shared root, so no list in this test covers it.
  auto stranger = IdentityOf(testutil::NewChain());
  struct Case {
    std::string name;
    std::string list;
    // What the member should see; the stranger is expected to be refused in each case.
    bool member_gets_in;
  } cases[] = {
      {"the root", root.PEM(), true},
      {"empty file", "", false},
      {"text and a key, no certificate", "not a certificate\n" + server_chain.KeyPEM(), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempFile list(tc.list);
    WorkqConfig config = TestConfig();
    config.TLS.UsePeerCAWhitelist = true;
    config.TLS.PeerCAWhitelistPath = list.path;
    auto peer = NewWorkq(logger::Nop(), IdentityOf(server_chain), std::nullopt, config, NoRevocations());
    // A list without certificates is no start failure. The server comes up and turns peers away at
    // the handshake.
    ASSERT_TRUE(peer.has_value()) << peer.error().Text();
    std::string addr = (*peer)->Addr();
    Running run(std::move(*peer));
    auto ctx = context::Background();

    // TLS 1.3 clients learn of a refusal with their first read.
    auto served = [&](const identity::FullIdentity& ident) {
      auto client = workqclient::Client::Dial(ctx, addr, ident);
      // A refusal may surface in the dial or only in the first call, so both count as not served.
      if (!client.has_value()) return false;
      bool ok = (*client)->Len(ctx, 1).has_value();
      EXPECT_FALSE((*client)->Close());
      return ok;
    };
    EXPECT_EQ(served(member), tc.member_gets_in);
    EXPECT_FALSE(served(stranger));
    EXPECT_FALSE(run.Stop());
    EXPECT_FALSE(run.peer->Close());
  }
}

}  // namespace
}  // namespace satellite
