// Runs the workq program short of resources: a client that touches every placement number, and
// a server whose address space has no room for more connection threads. Either way the server
// goes on serving and keeps its jobs; only what could not be had fails.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "common/identity/identity.h"
#include "testutil/certs.h"
#include "testutil/tempdir.h"
#include "testutil/workqclient/process.h"
#include "testutil/workqclient/workqclient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

identity::FullIdentity IdentityOf(const testutil::Chain& chain) {
  return identity::FullIdentityFromPEM(chain.ChainPEM(), chain.KeyPEM()).value();
}

// A server with the release budgets: 2 GiB initial allocation and 4 GiB per placement.
struct Server {
  testutil::TempDir dir;
  testutil::Chain chain = testutil::NewChain();
  std::string addr = workqclient::FreeAddr();
  std::unique_ptr<workqclient::Process> process;

  explicit Server(uint64_t address_space_limit = 0) {
    dir.Write("identity/identity.cert", chain.ChainPEM());
    dir.Write("identity/identity.key", chain.KeyPEM());
    fs::create_directories(fs::path(dir.path()) / "config");
    std::vector<std::string> args = {"--defaults=test",
                                     "--config-dir=" + dir.path() + "/config",
                                     "--identity-dir=" + dir.path() + "/identity",
                                     "--listen-address=" + addr,
                                     "--debug.addr=",
                                     "--tls.revocation-dburl=bolt://" + dir.path() + "/revocations.db",
                                     "--init-alloc=2GiB",
                                     "--max-mem-per-placement=4GiB",
                                     "--mem-release-threshold=100MiB"};
    process = std::make_unique<workqclient::Process>(WORKQ_BINARY, args, dir.path() + "/stderr", address_space_limit);
  }
  // Not exited; once reaped, a process that died of a signal is gone too.
  bool Alive() const { return process->Wait(5ms) == -1 && ::kill(process->Pid(), 0) == 0; }
  int64_t Mappings() const {
    std::ifstream maps("/proc/" + std::to_string(process->Pid()) + "/maps");
    std::string line;
    int64_t n = 0;
    while (std::getline(maps, line)) ++n;
    return n;
  }
  uint64_t AddressSpace() const {
    std::ifstream statm("/proc/" + std::to_string(process->Pid()) + "/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  }
};

errs::Result<std::unique_ptr<workqclient::Client>> Dial(const Server& s) {
  return workqclient::Client::Dial(context::Background(), s.addr, IdentityOf(testutil::NewChain()),
                                   IdentityOf(s.chain).ID);
}

errs::Result<int64_t> TotalLength(workqclient::Client& c) {
  internalpb::WorkQueueLengthRequest req;
  req.AllPlacements = true;
  internalpb::WorkQueueLengthResponse resp;
  if (errs::Error err = c.Call(context::Background(), "Len", req, resp)) return errs::Unexpected(err);
  return resp.RepairLength + resp.RetryLength;
}

TEST(Resources, EveryPlacementHoldsJobsAtOnce) {
  Server s;
  ASSERT_TRUE(workqclient::WaitListening(s.addr, 20s)) << s.process->Stderr();
  auto c = Dial(s);
  ASSERT_TRUE(c) << c.error().Text();
  const uint64_t as0 = s.AddressSpace();
  // One job in each of the 65,536 placements, in batches that fit a packet.
  constexpr int kPlacements = 65'536;
  constexpr int kBatch = 4096;
  for (int first = 0; first < kPlacements; first += kBatch) {
    internalpb::WorkQueuePushBatchRequest req;
    for (int p = first; p < first + kBatch; ++p) req.Jobs.push_back(workqclient::NewJob(p, 0.5));
    internalpb::WorkQueuePushBatchResponse resp;
    errs::Error err = (*c)->Call(context::Background(), "PushBatch", req, resp);
    ASSERT_FALSE(err) << "placements from " << first << ": " << err.Text() << "\n" << s.process->Stderr();
    ASSERT_EQ(resp.NewlyInserted.size(), static_cast<size_t>(kBatch));
  }
  // Len makes the queue of a placement it names; all of them exist already.
  auto len = (*c)->Len(context::Background(), 65'535);
  ASSERT_TRUE(len) << len.error().Text();
  EXPECT_EQ(len->RepairLength, 1);
  auto total = TotalLength(**c);
  ASSERT_TRUE(total) << total.error().Text();
  EXPECT_EQ(*total, kPlacements);
  // Far below vm.max_map_count, and a few pages of address space per queue.
  EXPECT_LT(s.Mappings(), 5000);
  EXPECT_LT(s.AddressSpace() - as0, uint64_t{8} << 30);
  // New connections are served as before.
  auto other = Dial(s);
  ASSERT_TRUE(other) << other.error().Text() << "\n" << s.process->Stderr();
  // A few named placements: a pop over all of them would hold 65,536 locks at once, more than
  // the race detector can follow.
  internalpb::WorkQueuePopRequest pop;
  pop.IncludedPlacements = {0, 40'000, 65'535};
  pop.Limit = 5;
  internalpb::WorkQueuePopResponse popped;
  errs::Error err = (*other)->Call(context::Background(), "Pop", pop, popped);
  ASSERT_FALSE(err) << err.Text() << "\n" << s.process->Stderr();
  EXPECT_EQ(popped.Jobs.size(), 3u);
  EXPECT_TRUE(s.Alive()) << s.process->Stderr();
}

// Connections are served by the server's event loops, not by threads of their own: under an
// address-space limit that leaves room for a few threads' stacks only, far more connections than
// those threads could serve are all served, and the server lives on.
TEST(Resources, ConnectionsNeedNoThreadOfTheirOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not run under an address-space limit";
#else
  // How much address space an idle server takes once every one of its loops has served a
  // connection (each thread that allocates has its own malloc arena).
  uint64_t base = 0;
  {
    Server probe;
    ASSERT_TRUE(workqclient::WaitListening(probe.addr, 20s)) << probe.process->Stderr();
    std::vector<std::unique_ptr<workqclient::Client>> warm;
    for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency() + 2; ++i) {
      auto c = Dial(probe);
      ASSERT_TRUE(c) << c.error().Text();
      ASSERT_TRUE((*c)->Len(context::Background(), 1));
      warm.push_back(std::move(*c));
    }
    base = probe.AddressSpace();
  }
  ASSERT_GT(base, 0u);
  // Room for a few threads (each takes stacks of megabytes), not for a thread per connection.
  Server s(base + (uint64_t{160} << 20));
  ASSERT_TRUE(workqclient::WaitListening(s.addr, 20s)) << s.process->Stderr();
  auto first = Dial(s);
  ASSERT_TRUE(first) << first.error().Text() << "\n" << s.process->Stderr();
  auto pushed = (*first)->Push(context::Background(), workqclient::NewJob(7, 0.25));
  ASSERT_TRUE(pushed && *pushed) << s.process->Stderr();

  std::vector<std::unique_ptr<workqclient::Client>> held;
  for (int i = 0; i < 64; ++i) {
    auto c = Dial(s);
    ASSERT_TRUE(c) << "connection " << i << ": " << c.error().Text() << "\n" << s.process->Stderr();
    auto len = (*c)->Len(context::Background(), 7);
    ASSERT_TRUE(len) << "connection " << i << ": " << len.error().Text() << "\n" << s.process->Stderr();
    held.push_back(std::move(*c));
    ASSERT_TRUE(s.Alive()) << "connection " << i << "\n" << s.process->Stderr();
  }
  EXPECT_EQ(s.process->Stderr().find("cannot start thread"), std::string::npos) << s.process->Stderr();

  // Once the held connections go, new ones are served, and the job is still there.
  for (auto& c : held) (void)c->Close();
  held.clear();
  std::unique_ptr<workqclient::Client> again;
  for (auto end = std::chrono::steady_clock::now() + 20s; !again && std::chrono::steady_clock::now() < end;) {
    auto c = Dial(s);
    if (c && (*c)->Len(context::Background(), 7)) {
      again = std::move(*c);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(again) << s.process->Stderr();
  auto popped = again->Pop(context::Background(), 10);
  ASSERT_TRUE(popped) << popped.error().Text();
  ASSERT_EQ(popped->Jobs.size(), 1u);
  EXPECT_EQ(popped->Jobs[0].Placement, 7);
  EXPECT_TRUE(s.Alive()) << s.process->Stderr();
#endif
}

}  // namespace
