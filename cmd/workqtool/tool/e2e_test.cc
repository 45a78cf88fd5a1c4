// End-to-end: the workqtool binary against a running workq binary over TLS on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/identity/identity.h"
#include "testutil/certs.h"

// posix_spawn takes the child's environment as an argument; passing this one gives the programs
// the environment of the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;

#if defined(WORKQ_BINARY) && defined(WORKQTOOL_BINARY)

// A file that cannot be opened reads as an empty string, so a missing output shows up in the
// caller's comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The code stays -1 when the program could not be spawned, and is -1 as well when a signal ended
// it.
struct Result {
  std::string out, err;
  int code = -1;
};

// Runs a program with stdout and stderr into files; waits for it.
Result RunProgram(const std::string& bin, const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // Pointers are taken only once argv is complete, because growing the vector would move the
  // strings they point into. The null pointer ends the list, as exec requires.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Each run overwrites the same two files, so runs that share a directory must not overlap.
  const std::string out = dir + "/out.txt", err = dir + "/err.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  // The result is an error number, with 0 for success; the path is used as given, without a search
  // of PATH.
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Result r;
  if (rc != 0) return r;
  int status = 0;
  // The output files are read only after the program has ended, when they are complete.
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

// Binds port 0 on loopback, which makes the kernel choose a free port, and reads the choice back
// with getsockname. The socket is closed before returning so that the server can bind the same
// port.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Probes the port with a new socket on each call, since a socket whose connect failed is not
// reusable portably. The connection closes at once, without a TLS handshake.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Writes a chain as an identity directory; returns the node ID's text.
std::string WriteIdentity(const std::string& dir, const testutil::Chain& chain) {
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before a program reads it.
  std::ofstream(dir + "/identity.cert") << chain.ChainPEM();
  std::ofstream(dir + "/identity.key") << chain.KeyPEM();
  auto id = identity::NodeIDFromPEM(chain.ChainPEM());
  EXPECT_TRUE(id) << id.error().Text();
  return id->String();
}

// The lines of stderr without the stack frames the detailed error form adds.
std::string ErrLines(const std::string& err) {
  std::string out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    // Stack frames are recognised by their leading tab alone, so a message line must not begin
    // with one.
    if (!line.empty() && line[0] == '\t') continue;
    out += line + "\n";
  }
  return out;
}

// One server process serves the whole suite, so the tests share its queue as well as the
// directory. Workflow expects an empty queue at its start and empties it again before it ends; a
// new test that stores jobs has to do the same.
class WorkqtoolE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; the resulting
    // path is then copied.
    std::string tmpl = (fs::temp_directory_path() / "workqtool-e2e-XXXXXX").string();
    dir_ = new std::string(::mkdtemp(tmpl.data()));
    // The server's node ID is kept because the tool's --server value names it; the client's is not
    // needed later.
    server_id_ = new std::string(WriteIdentity(*dir_ + "/server", testutil::NewChain()));
    WriteIdentity(*dir_ + "/client", testutil::NewChain());
    fs::create_directories(*dir_ + "/scfg");
    fs::create_directories(*dir_ + "/ccfg");
    port_ = FreePort();
    std::vector<std::string> args{"--defaults=dev",
                                  "--config-dir=" + *dir_ + "/scfg",
                                  "--identity-dir=" + *dir_ + "/server",
                                  "--listen-address=127.0.0.1:" + std::to_string(port_),
                                  "--debug.addr=",
                                  "--tls.revocation-dburl=bolt://" + *dir_ + "/srev.db"};
    std::vector<std::string> argv{WORKQ_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string log = *dir_ + "/server.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in order: the first open empties the log, and this one appends, so that stderr
    // is written at the current end of the file and not from an offset of its own.
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn(&server_pid_, WORKQ_BINARY, &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Waits up to 200 times 25 ms, about 5 seconds. Running out of tries is not reported here; the
    // tests then fail at their own calls.
    for (int i = 0; i < 200 && !Accepts(port_); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  static void TearDownTestSuite() {
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      // Bounded: a server that does not stop is killed, and the suite still ends.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int status;
      // With WNOHANG the result is 0 while the server still runs; its pid, once reaped, or -1 on
      // an error ends the loop.
      while (waitpid(server_pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "the server did not stop on SIGTERM";
          ::kill(server_pid_, SIGKILL);
          // SIGKILL cannot be caught, so this blocking wait ends and reaps the process.
          waitpid(server_pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      server_pid_ = -1;
    }
    // Comes after the server has ended, because its database and log are in this directory.
    fs::remove_all(*dir_);
    // Made anew by the next SetUpTestSuite (a repeated run).
    delete dir_;
    delete server_id_;
    dir_ = server_id_ = nullptr;
  }

  std::vector<std::string> Common(const std::string& id) const {
    return {"--defaults=dev", "--identity-dir=" + *dir_ + "/client", "--config-dir=" + *dir_ + "/ccfg",
            "--server=" + id + "@127.0.0.1:" + std::to_string(port_)};
  }

  // One tool run: command words, then the common flags, then more arguments.
  Result Tool(std::vector<std::string> cmd, std::vector<std::string> rest = {}, std::string id = "") {
    // Leaving out the ID means the running server's own, so this helper cannot produce a URL
    // without an ID.
    if (id.empty()) id = *server_id_;
    auto c = Common(id);
    cmd.insert(cmd.end(), c.begin(), c.end());
    // The extra arguments come last for two reasons: a repeated flag such as --server follows the
    // common one and replaces it, and a "--" does not turn the common flags into plain arguments.
    cmd.insert(cmd.end(), rest.begin(), rest.end());
    return RunProgram(WORKQTOOL_BINARY, cmd, *dir_);
  }

  std::string CSV(const std::string& name, const std::string& body) const {
    std::string p = *dir_ + "/" + name;
    std::ofstream(p) << body;
    return p;
  }

  // Static because suite set-up and tear-down run without a fixture object; the strings are
  // pointers so that each run of the suite can create and delete them.
  static inline std::string* dir_ = nullptr;
  static inline std::string* server_id_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t server_pid_ = -1;
};

const char* kS1 = "11111111-2222-3333-4444-555555555555";
const char* kS2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// The steps build on each other, so their order matters. Three jobs are imported: health 0.25 and
// 0.75 in placement 3, and 0.5 in placement -1. The two trims and the last clean remove one each,
// and the job added afterwards goes with truncate.
TEST_F(WorkqtoolE2E, Workflow) {
  // Empty server.
  auto r = Tool({"len"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "repair 0\nretry 0\n");
  r = Tool({"stat"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "(no jobs)\n");
  r = Tool({"peek"});
  EXPECT_EQ(r.out, "plcmt | streamID                             | position             | inserted_at          | "
                   "attempted_at         | health\n");

  // Import: header, a dashless stream ID, placement -1, a fraction of a second dropped.
  std::string file = CSV("jobs.csv",
                         "placement,stream,position,health\n"
                         "3," + std::string(kS1) + ",7,0.25\n"
                         "3,aaaaaaaabbbbccccddddeeeeeeeeeeee,8,0.75\n"
                         "-1," + std::string(kS1) + ",9,0.5\n");
  // A limit of 2 with three rows: the printed totals must still cover all three.
  r = Tool({"import", file}, {"--max-import=2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "imported 3 jobs (3 were new, 0 updated)\n");
  // The same file again must match the stored jobs and not add to them, which the length of 3
  // below confirms.
  r = Tool({"import", file});
  EXPECT_EQ(r.out, "imported 3 jobs (0 were new, 3 updated)\n");

  r = Tool({"len"});
  EXPECT_EQ(r.out, "repair 3\nretry 0\n");
  r = Tool({"len", "3"});
  EXPECT_EQ(r.out, "repair 2\nretry 0\n");
  // The "--" ends the flags, so "-1" is taken as a placement and not as a shorthand flag.
  r = Tool({"len"}, {"--", "-1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "repair 1\nretry 0\n");

  r = Tool({"peek", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  {
    std::istringstream in(r.out);
    std::string header, l1, l2, l3;
    std::getline(in, header);
    std::getline(in, l1);
    std::getline(in, l2);
    // Exactly two rows may follow the header: the job in placement -1 must not appear.
    EXPECT_FALSE(std::getline(in, l3));
    // The first 70 characters are the columns of 5, 36 and 20 with three separators of 3. They
    // stop just before the insertion time, which differs from run to run.
    EXPECT_EQ(l1.substr(0, 70), "    3 | 11111111-2222-3333-4444-555555555555 |                    7 | ");
    // The last 34 characters are a separator, 20 for the attempt time, another separator and 8 for
    // the health. A job not yet attempted shows the epoch.
    EXPECT_EQ(l1.substr(l1.size() - 34), " | 1970-01-01T00:00:00Z | 0.250000");
    EXPECT_EQ(l2.substr(0, 70), "    3 | aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee |                    8 | ");
  }

  r = Tool({"stat", "3"}, {"--histogram=false"});
  EXPECT_EQ(r.code, 0) << r.err;
  {
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Without the histogram there are six lines; the assertion also guards the indexing below.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "placement 3 [repair]");
    EXPECT_EQ(lines[1], "  count 2");
    EXPECT_TRUE(lines[2].starts_with("  min inserted at ") && lines[2].ends_with(" +0000 UTC")) << lines[2];
    EXPECT_EQ(lines[4], "  min segment health: 0.250000");
    EXPECT_EQ(lines[5], "  max segment health: 0.750000");
  }
  r = Tool({"stat"});
  // Placement -1 is printed as an unsigned 16-bit number: 65536 - 1 = 65535.
  EXPECT_NE(r.out.find("placement 65535 [repair]\n  count 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    count: "), std::string::npos) << r.out;

  // Trim removes jobs healthier than the threshold: in placement 3, 0.75 goes and 0.25 stays.
  r = Tool({"trim", "0.6", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "removed 1 jobs\n");
  // Without a placement the trim covers the whole queue: 0.5 in placement -1 goes, while 0.25 is
  // below 0.4 and stays.
  r = Tool({"trim", "0.4"});
  EXPECT_EQ(r.out, "removed 1 jobs\n");

  // Cleaning before the jobs were stored removes nothing; a cut-off in the future removes all.
  r = Tool({"clean", "2000-01-01"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "removed 0 jobs\n");
  // A negative duration counts back from now. The remaining job is only moments old, so a cut-off
  // 90 minutes ago leaves it in place.
  r = Tool({"clean"}, {"--", "-1h30m", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "removed 0 jobs\n");
  r = Tool({"clean", "2999-01-01T00:00:00Z", "3"});
  EXPECT_EQ(r.out, "removed 1 jobs\n");

  // This file has no header row, so its first line must already count as a job.
  r = Tool({"import", CSV("more.csv", std::string("5,") + kS2 + ",1,0.1\n")});
  EXPECT_EQ(r.out, "imported 1 jobs (1 were new, 0 updated)\n");
  r = Tool({"truncate", "5"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = Tool({"len", "5"});
  EXPECT_EQ(r.out, "repair 0\nretry 0\n");
}

// Each case must exit with 1, print nothing to stdout and report its message twice, once after
// "Error: " and once after "error: ".
TEST_F(WorkqtoolE2E, Failures) {
  struct Case {
    std::vector<std::string> cmd;
    std::vector<std::string> rest;
    std::string err;  // stderr without stack frames
  };
  const std::string bad = CSV("bad.csv", "placement,a,b,c\n1," + std::string(kS1) + ",1,0.5,2024-05-01T12:00:00Z\n");
  // Three fields in the only record satisfy the reader, so the refusal has to come from the
  // import's own check.
  const std::string three = CSV("three.csv", "1,2,3\n");
  const std::string badplacement = CSV("bp.csv", std::string("40000,") + kS1 + ",1,0.5\n");
  // Placements are signed 16-bit numbers, so 32768 is the first value out of range. "-24h" comes
  // without a "--" before it and is therefore parsed as flags.
  const std::vector<Case> cases = {
      {{"truncate"}, {}, "Error: accepts 1 arg(s), received 0\nerror: accepts 1 arg(s), received 0\n"},
      {{"len", "1", "2"}, {}, "Error: accepts at most 1 arg(s), received 2\nerror: accepts at most 1 arg(s), received 2\n"},
      {{"clean"}, {}, "Error: accepts between 1 and 2 arg(s), received 0\nerror: accepts between 1 and 2 arg(s), received 0\n"},
      {{"len", "32768"}, {},
       "Error: invalid placement \"32768\": strconv.ParseInt: parsing \"32768\": value out of range\n"
       "error: invalid placement \"32768\": strconv.ParseInt: parsing \"32768\": value out of range\n"},
      {{"clean", "-24h"}, {}, "Error: unknown shorthand flag: '2' in -24h\nerror: unknown shorthand flag: '2' in -24h\n"},
      {{"clean", "2024-05-01T10:00:00+02:00"}, {},
       "Error: could not parse timestamp \"2024-05-01T10:00:00+02:00\"\nerror: could not parse timestamp "
       "\"2024-05-01T10:00:00+02:00\"\n"},
      {{"trim", "x"}, {},
       "Error: could not parse health threshold \"x\": strconv.ParseFloat: parsing \"x\": invalid syntax\n"
       "error: could not parse health threshold \"x\": strconv.ParseFloat: parsing \"x\": invalid syntax\n"},
      {{"import", bad}, {},
       "Error: failed to read CSV record: record on line 2: wrong number of fields\n"
       "error: failed to read CSV record: record on line 2: wrong number of fields\n"},
      {{"import", three}, {},
       "Error: invalid CSV record: [\"1\" \"2\" \"3\"]\nerror: invalid CSV record: [\"1\" \"2\" \"3\"]\n"},
      {{"import", badplacement}, {},
       "Error: invalid placement \"40000\": strconv.ParseInt: parsing \"40000\": value out of range\n"
       "error: invalid placement \"40000\": strconv.ParseInt: parsing \"40000\": value out of range\n"},
      {{"nosuch"}, {},
       "Error: unknown command \"nosuch\" for \"workqtool\"\nRun 'workqtool --help' for usage.\n"
       "error: unknown command \"nosuch\" for \"workqtool\"\n"},
  };
  for (const auto& c : cases) {
    auto r = Tool(c.cmd, c.rest);
    EXPECT_EQ(r.code, 1) << c.cmd[0];
    EXPECT_EQ(r.out, "") << c.cmd[0];
    EXPECT_EQ(ErrLines(r.err), c.err) << c.cmd[0];
  }
}

// The placement "x" is invalid too, and nothing is expected to listen on port 1, yet the identity
// error must be the one reported: the identity is loaded before the arguments are looked at.
TEST_F(WorkqtoolE2E, MissingIdentityComesFirst) {
  auto r = RunProgram(WORKQTOOL_BINARY,
                      {"truncate", "x", "--defaults=dev", "--identity-dir=" + *dir_ + "/nowhere",
                       "--config-dir=" + *dir_ + "/ccfg", "--server=" + *server_id_ + "@127.0.0.1:1"},
                      *dir_);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to load identity: ")) << r.err;
}

// The server is up and its certificate is valid, but the tool must refuse it both when the URL
// names another node and when it names none.
TEST_F(WorkqtoolE2E, OtherNodeIDIsRefused) {
  testutil::Chain other = testutil::NewChain();
  auto other_id = identity::NodeIDFromPEM(other.ChainPEM());
  ASSERT_TRUE(other_id);
  const std::string want =
      "querying queue lengths: rpc: tcp connector failed: rpc: tls peer certificate verification: ";
  // The arguments are built by hand because Tool would replace an empty ID with the server's own.
  for (const std::string& id : {other_id->String(), std::string("")}) {
    std::vector<std::string> args{"len", "--defaults=dev", "--identity-dir=" + *dir_ + "/client",
                                  "--config-dir=" + *dir_ + "/ccfg",
                                  "--server=" + (id.empty() ? "" : id + "@") + "127.0.0.1:" + std::to_string(port_)};
    auto r = RunProgram(WORKQTOOL_BINARY, args, *dir_);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("peer ID did not match requested ID"), std::string::npos) << r.err;
  }
}

// The bad URL follows the good one from the common flags, and the error quotes the bad one, so the
// last --server counts.
TEST_F(WorkqtoolE2E, BadServerURL) {
  auto r = Tool({"len"}, {"--server=http://127.0.0.1:1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: invalid server URL \"http://127.0.0.1:1\": node URL: ")) << r.err;
}

// The URL is well formed, so start-up passes and the failure carries the prefix of the query that
// first needed the connection.
TEST_F(WorkqtoolE2E, UnreachableServerFailsAtFirstCall) {
  auto r = Tool({"len"}, {"--server=" + *server_id_ + "@127.0.0.1:1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: querying queue lengths: rpc: tcp connector failed: ")) << r.err;
}

#else
// Keeps a test of this name in builds without both programs, reported as skipped and not as
// passed.
TEST(WorkqtoolE2E, NeedsBothPrograms) { GTEST_SKIP() << "workq or workqtool not built"; }
#endif

}  // namespace
