// workq's own telemetry: metrics packets and trace spans reach loopback receivers.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "common/identity/identity.h"
#include "common/telemetry/telemetry.h"
#include "platform/udp/udp.h"
#include "testutil/certs.h"
#include "testutil/workqclient/process.h"
#include "testutil/workqclient/workqclient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Searches the packet's raw bytes by length, so zero bytes inside it do not end the search. It
// returns the needle when found and an empty string otherwise, which callers test with empty().
std::string Find(const std::vector<uint8_t>& pkt, std::string_view needle) {
  std::string_view hay(reinterpret_cast<const char*>(pkt.data()), pkt.size());
  return hay.find(needle) == std::string_view::npos ? "" : std::string(needle);
}

// A new directory below /tmp with a fresh identity in identity/ and an empty config/.
std::string DirWithIdentity(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp fills in the X characters in place, so the template has to be a writable string. The
  // caller removes the directory when done.
  std::string dir = mkdtemp(tmpl.data());
  testutil::Chain chain = testutil::NewChain();
  workqclient::WriteServerDirs(dir, chain.ChainPEM(), chain.KeyPEM());
  return dir;
}

TEST(WorkqTelemetry, MetricsAndSpansOverUDP) {
  std::string dir = DirWithIdentity("workq-telemetry");

  // Both receivers are open before workq starts, because their addresses go into its arguments.
  auto metrics_recv = udp::Receiver::Listen();
  auto agent_recv = udp::Receiver::Listen();
  ASSERT_TRUE(metrics_recv && agent_recv);
  std::string addr = workqclient::FreeAddr();
  // A sample rate of 1 traces the one call the test makes, and the 50 ms intervals bring packets
  // soon instead of at the programs' usual pace.
  std::vector<std::string> args = {"--defaults=test",
                                   "--config-dir=" + dir + "/config",
                                   "--identity-dir=" + dir + "/identity",
                                   "--listen-address=" + addr,
                                   "--debug.addr=",
                                   "--tls.revocation-dburl=bolt://" + dir + "/revocations.db",
                                   "--init-alloc=1MiB",
                                   "--max-mem-per-placement=16MiB",
                                   "--mem-release-threshold=1MiB",
                                   "--metrics.addr=" + (*metrics_recv)->Addr(),
                                   "--metrics.interval=50ms",
                                   "--metrics.app=workq",
                                   "--tracing.agent-addr=" + (*agent_recv)->Addr(),
                                   "--tracing.sample=1",
                                   "--tracing.interval=50ms"};
  workqclient::Process p(WORKQ_BINARY, args, dir + "/stderr");
  ASSERT_TRUE(workqclient::WaitListening(addr, 10s)) << p.Stderr();

  auto ctx = context::Background();
  testutil::Chain client_chain = testutil::NewChain();
  auto client = workqclient::Client::Dial(
      ctx, addr, identity::FullIdentityFromPEM(client_chain.ChainPEM(), client_chain.KeyPEM()).value());
  ASSERT_TRUE(client) << client.error().Text();
  // This single call produces both things looked for below: the Push meter and the span of the
  // same name.
  ASSERT_TRUE((*client)->Push(ctx, workqclient::NewJob(1, 0.5)).has_value());

  // A metrics packet: header with the application and a valid CRC-32C, and the queue meters.
  bool metrics_ok = false, saw_push_meter = false;
  // The series may be spread over several packets, so up to 100 are read until both flags are set.
  for (int i = 0; i < 100 && !(metrics_ok && saw_push_meter); i++) {
    auto pkt = (*metrics_recv)->Receive(2000);
    // When nothing more arrives the loop ends, and the flags checked after it decide the result.
    if (!pkt) break;
    // Guards the indexing below, in particular the subtraction of the four checksum bytes from the
    // size.
    ASSERT_GE(pkt->size(), 8u);
    EXPECT_EQ((*pkt)[0], 1);  // 32-bit floats, no headers
    // Byte 1 is the length of the application name, whose text starts at byte 2.
    std::string app(reinterpret_cast<const char*>(pkt->data()) + 2, (*pkt)[1]);
    EXPECT_TRUE(app.starts_with("workq")) << app;
    size_t end = pkt->size() - 4;
    // The checksum is the packet's last four bytes, highest first: 12 34 56 78 in hex reads as
    // 0x12345678. Each byte is widened to unsigned before its shift, as a byte of 0x80 or more
    // moved up by 24 would not fit a signed int.
    uint32_t crc = uint32_t{(*pkt)[end]} << 24 | uint32_t{(*pkt)[end + 1]} << 16 | uint32_t{(*pkt)[end + 2]} << 8 |
                   (*pkt)[end + 3];
    // The sum covers everything before those four bytes, header included.
    EXPECT_EQ(crc, telemetry::CRC32C(0, {pkt->data(), end}));
    metrics_ok = true;
    if (!Find(*pkt, "version_info").empty() || !Find(*pkt, "Push").empty()) saw_push_meter = true;
  }
  EXPECT_TRUE(metrics_ok) << p.Stderr();
  EXPECT_TRUE(saw_push_meter);

  // The call's span reaches the agent as an "emitBatch" call in the compact protocol.
  bool span_ok = false;
  // Spans of other work can arrive first, so packets are read until one names the Push call.
  for (int i = 0; i < 50 && !span_ok; i++) {
    auto pkt = (*agent_recv)->Receive(2000);
    if (!pkt) break;
    // The buffer only observes the packet's bytes and does not copy them, so pkt has to stay alive
    // while proto reads.
    auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>(pkt->data(),
                                                                          static_cast<uint32_t>(pkt->size()));
    apache::thrift::protocol::TCompactProtocol proto(buf);
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seq;
    proto.readMessageBegin(name, type, seq);
    EXPECT_EQ(name, "emitBatch");
    // A one-way call expects no reply, which suits a sender that only emits datagrams.
    EXPECT_EQ(type, apache::thrift::protocol::T_ONEWAY);
    // The compact protocol writes a string as its length followed by the plain bytes, so the
    // method name can be found without decoding the whole batch.
    if (!Find(*pkt, "/workqueue.WorkQueue/Push").empty()) span_ok = true;
  }
  EXPECT_TRUE(span_ok) << p.Stderr();

  // The client closes before the signal, so its connection is not left open during the server's
  // shutdown.
  EXPECT_FALSE((*client)->Close());
  // SIGINT must lead to the same exit status 0 that the other tests in this directory expect after
  // SIGTERM.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  fs::remove_all(dir);
}

}  // namespace

namespace {

// No profiling agent is built in: naming a profiler gives a warning and the server runs.
TEST(WorkqTelemetry, ProfilerNameWarns) {
  std::string dir = DirWithIdentity("workq-profiler");
  std::string addr = workqclient::FreeAddr();
  // Two settings are deliberately unusable here, the profiler name and an event address that names
  // no destination; the server has to start with both.
  workqclient::Process p(WORKQ_BINARY,
                         {"--defaults=test", "--config-dir=" + dir + "/config", "--identity-dir=" + dir + "/identity",
                          "--listen-address=" + addr, "--debug.addr=",
                          "--tls.revocation-dburl=bolt://" + dir + "/revocations.db", "--init-alloc=1MiB",
                          "--max-mem-per-placement=16MiB", "--mem-release-threshold=1MiB", "--log.level=debug",
                          "--debug.profilername=workq-test", "--metrics.addr=127.0.0.1:9",
                          "--metrics.event-addr=collector.example.com:9002"},
                         dir + "/stderr");
  // Reaching the listening state shows that neither setting stops start-up.
  ASSERT_TRUE(workqclient::WaitListening(addr, 10s)) << p.Stderr();
  p.Signal(SIGTERM);
  // stderr is read only after the exit, when the log is complete.
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  std::string err = p.Stderr();
  EXPECT_NE(err.find("initializing profiler: no continuous profiling agent in this build"), std::string::npos) << err;
  EXPECT_NE(err.find("WARN"), std::string::npos) << err;
  // A plain host and port as event address names no destination; the server runs without it.
  EXPECT_NE(err.find("Occurlog BQ destination couldn't be initialized"), std::string::npos) << err;
  // The text is matched letter for letter as the program logs it, spelling included, so changing
  // the message means changing this line too.
  EXPECT_NE(err.find("No ocurlog destinatino is defined"), std::string::npos) << err;
  // Event collection is still reported as enabled, even though no destination could be set up.
  EXPECT_NE(err.find("Event collection enabled"), std::string::npos) << err;
  fs::remove_all(dir);
}

}  // namespace
