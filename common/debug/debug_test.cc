/*
 * These tests start a debug server on a loopback port and talk to it over plain TCP, so the
 * listener, the HTTP parsing and the route table are covered together. Running holds the server
 * and the thread that is in Run, and Do sends one request on a fresh connection and splits the
 * answer. Where a response does not end by itself, or the connection is not HTTP, the test dials
 * and reads the socket directly. The name helpers and the Panel are called without a server. Some
 * tests change process-wide state, namely TMPDIR and the stored command line, and put it back at
 * their end.
 */
#include "common/debug/debug.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/cfgstruct/cfgstruct.h"
#include "common/rpc/rpcstatus/rpcstatus.h"
#include "common/traces/traces.h"
#include "platform/trace/trace.h"
#include "testutil/tempdir.h"

namespace debug {
namespace {

// A parsed response; status stays 0 when no connection was made or too little came back to hold a
// status line.
struct HTTPResult {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends one request and collects the whole answer. "Connection: close" makes the server end the
// connection after it, which is what ends the read loop, so a route that streams without end must
// not be asked for through this helper. Each entry in extra_headers has to bring its own "\r\n",
// because the text is pasted between two header lines.
HTTPResult Do(const std::string& addr, const std::string& method, const std::string& target,
              const std::string& extra_headers = "", const std::string& body = "") {
  auto c = net::DialTCP(addr);
  EXPECT_TRUE(c);
  if (!c) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_TRUE((*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
  std::string all;
  uint8_t buf[4096];
  while (auto n = (*c)->Read(buf)) all.append(reinterpret_cast<char*>(buf), *n);
  HTTPResult r;
  // Without a blank line in the answer, split is npos: head then takes everything and body is
  // empty.
  size_t split = all.find("\r\n\r\n");
  r.head = all.substr(0, split);
  r.body = split == std::string::npos ? "" : all.substr(split + 4);
  // In "HTTP/1.1 200 OK" the version and the space fill positions 0 to 8, so the three digits
  // start at 9.
  if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
  return r;
}

// A server running on its own thread for the length of a test. The thread captures this, so the
// object has to stay where it was built. It writes err when Run returns, so err may be read only
// after Stop has joined the thread.
struct Running {
  std::unique_ptr<Server> server;
  std::string addr;
  context::Context ctx;
  context::CancelFunc cancel;
  errs::Error err;
  std::thread thread;
  logger::AtomicLevel level{logger::Level::Info};

  // Port 0 lets the system pick a free port, and Addr then tells which one. With with_level false
  // the server gets no level at all, which is how a test leaves out "/logging".
  Running(Config cfg, metrics::Registry* reg, bool with_level = true) {
    auto lis = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(lis);
    std::optional<logger::AtomicLevel> lvl;
    if (with_level) lvl = level;
    server = NewServerWithAtomicLevel(logger::Nop(), std::move(*lis), reg, lvl, {}, cfg);
    addr = server->Addr();
    // The context has to be in place before the thread starts, since the thread hands ctx to Run.
    std::tie(ctx, cancel) = context::WithCancel(context::Background());
    thread = std::thread([this] { err = server->Run(ctx); });
  }
  // Ends the context and waits for Run to return. A test may call it early and the destructor
  // calls it again; the joinable check makes the second call skip the join.
  void Stop() {
    cancel();
    if (thread.joinable()) thread.join();
  }
  // Joins before the members are destroyed; destroying a std::thread that is still joinable would
  // terminate the process.
  ~Running() { Stop(); }
};

TEST(Server, Pages) {
  metrics::Registry reg;
  Config cfg;
  cfg.Control = true;
  cfg.ControlTitle = "API";
  Running r(cfg, &reg);

  auto health = Do(r.addr, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "OK\n");

  // The unknown path gets the index with status 200, not a 404.
  for (const char* path : {"/", "/no/such/page"}) {
    auto index = Do(r.addr, "GET", path);
    EXPECT_EQ(index.status, 200) << path;
    EXPECT_NE(index.body.find("<title>Quarn debug server</title>"), std::string::npos);
    EXPECT_NE(index.body.find("href=\"/control/\""), std::string::npos);
    EXPECT_NE(index.body.find("href=\"/logging\""), std::string::npos);
  }

  auto version = Do(r.addr, "GET", "/version/");
  EXPECT_EQ(version.status, 200);
  EXPECT_NE(version.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_TRUE(version.body.starts_with("{\"timestamp\":")) << version.body;
  EXPECT_TRUE(version.body.ends_with("}\n"));
  // The page lives under the path with the final slash; the bare path redirects there.
  EXPECT_EQ(Do(r.addr, "GET", "/version").status, 301);

  auto panel = Do(r.addr, "GET", "/control/");
  EXPECT_EQ(panel.status, 200);
  EXPECT_NE(panel.body.find("<h1>API Control Panel</h1>"), std::string::npos);
  // A path below the panel that names no button is the panel's own 404, with its own text, and
  // does not fall back to the index.
  auto missing = Do(r.addr, "GET", "/control/x/y");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "control not found\n");

  auto top1 = Do(r.addr, "GET", "/top");
  EXPECT_EQ(top1.body.substr(0, 8), "since ~ ");

  auto get = Do(r.addr, "GET", "/logging");
  EXPECT_EQ(get.body, "{\"level\":\"info\"}\n");
  auto put = Do(r.addr, "PUT", "/logging", "", "{\"level\":\"debug\"}");
  EXPECT_EQ(put.status, 200);
  // The server was given a copy of r.level, so this also checks that copies share one underlying
  // level.
  EXPECT_EQ(r.level.Get(), logger::Level::Debug);
  // A body that is not JSON is refused.
  EXPECT_EQ(Do(r.addr, "PUT", "/logging", "", "nope").status, 400);
}

// With the panel off, "/control/" is no route of its own and falls through to the index. The null
// registry shows that the server also starts without metrics.
TEST(Server, ControlOffAndNoLevel) {
  Config cfg;
  Running r(cfg, nullptr, false);
  auto page = Do(r.addr, "GET", "/control/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Quarn debug server"), std::string::npos);
  EXPECT_EQ(page.body.find("/logging"), std::string::npos);
}

TEST(Server, PrometheusWithDeltas) {
  metrics::Registry reg;
  // The name needs each kind of repair: "2a.b-c" starts with a digit, so it gets a leading "_",
  // and "." and "-" each become "_", giving "_2a_b_c".
  reg.ScopeNamed("pkg").GetMeter("2a.b-c").Mark(5);
  Config cfg;
  Running r(cfg, &reg);
  auto first = Do(r.addr, "GET", "/metrics?output-id=a");
  EXPECT_NE(first.body.find("# TYPE _2a_b_c gauge\n"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("_2a_b_c{scope=\"pkg\",field=\"total\"} 5\n"), std::string::npos) << first.body;
  // The first view for an output-id has no earlier total to subtract, so no delta line appears.
  EXPECT_EQ(first.body.find("delta"), std::string::npos);

  reg.ScopeNamed("pkg").GetMeter("2a.b-c").Mark(3);
  auto second = Do(r.addr, "GET", "/metrics?output-id=a");
  // The total is now 5 + 3 = 8, and the delta against the 5 seen by the last request with id "a"
  // is 3.
  EXPECT_NE(second.body.find("_2a_b_c{scope=\"pkg\",field=\"total\"} 8\n_2a_b_c{scope=\"pkg\",field=\"delta\"} 3\n"),
            std::string::npos)
      << second.body;
  // Each output-id keeps its own earlier totals, so "b" starts without a delta although "a" has
  // already read this meter.
  auto other = Do(r.addr, "GET", "/metrics?output-id=b");
  EXPECT_EQ(other.body.find("delta"), std::string::npos);

  auto gz = Do(r.addr, "GET", "/metrics", "Accept-Encoding: gzip\r\n");
  EXPECT_NE(gz.head.find("Content-Encoding: gzip"), std::string::npos);
  ASSERT_GE(gz.body.size(), 2u);
  // A gzip stream starts with the byte 0x1f.
  EXPECT_EQ(static_cast<unsigned char>(gz.body[0]), 0x1f);
}

// Numbers on /metrics and /mon: the shortest text that reads back as the same double, in
// exponent form below 1e-4 and from 1e6 on.
TEST(Server, NumberForms) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {0, "0"},
      {100, "100"},
      {12.5, "12.5"},
      {-2.5, "-2.5"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.5, "123456.5"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0001, "0.0001"},
      {0.00001234, "1.234e-05"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  metrics::Registry reg;
  for (size_t i = 0; i < std::size(cases); i++) {
    // Each value gets a scope of its own, "c0", "c1" and so on, so that a line on the page can be
    // tied to its case.
    reg.ScopeNamed("c" + std::to_string(i)).GetFloatVal("v").Observe(cases[i].value);
  }
  Running r(Config{}, &reg);
  auto prom = Do(r.addr, "GET", "/metrics");
  auto mon = Do(r.addr, "GET", "/mon/");
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].text);
    std::string scope = "c" + std::to_string(i);
    // The newline is part of the searched text, so a longer number that merely starts with the
    // expected digits does not match.
    EXPECT_NE(prom.body.find("v{scope=\"" + scope + "\",field=\"recent\"} " + cases[i].text + "\n"),
              std::string::npos)
        << prom.body;
    EXPECT_NE(mon.body.find("v,scope=" + scope + " recent=" + cases[i].text + "\n"), std::string::npos) << mon.body;
  }
}

TEST(ErrorNames, ForTheMetricsFacility) {
  // The second case below wraps this error and puts NotFound outside it, yet wants "quota": a name
  // deeper in the chain wins over a code met earlier.
  errs::Error named = rpcstatus::NamedError("quota", rpcstatus::ResourceExhausted, "over");
  struct Case {
    std::string name;
    errs::Error err;
    std::string want;
  } cases[] = {
      {"named", named, "quota"},
      {"named under an outer code", errs::WithCode(errs::Wrap("calling", named), rpcstatus::NotFound), "quota"},
      {"code only", rpcstatus::Error(rpcstatus::NotFound, "gone"), "vrel_NotFound"},
      {"code in a group", errs::Combine({errs::WithCode(errs::New("a"), rpcstatus::Aborted), errs::New("b")}),
       "vrel_Aborted"},
      {"nothing", errs::New("plain"), ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(MetricErrorName(tc.err), tc.want) << tc.name;

  // The metrics facility counts a failed task under that name.
  metrics::Registry reg;
  // These two go through the metrics facility instead of calling MetricErrorName, so they also
  // check that the function is registered there.
  reg.ScopeNamed("pkg").GetFunc("op").Start().Done(named);
  reg.ScopeNamed("pkg").GetFunc("op").Start().Done(rpcstatus::Error(rpcstatus::NotFound, "gone"));
  Running r(Config{}, &reg);
  auto prom = Do(r.addr, "GET", "/metrics");
  EXPECT_NE(prom.body.find("op{error_name=\"quota\",scope=\"pkg\",field=\"count\"} 1\n"), std::string::npos)
      << prom.body;
  EXPECT_NE(prom.body.find("op{error_name=\"vrel_NotFound\",scope=\"pkg\",field=\"count\"} 1\n"),
            std::string::npos)
      << prom.body;
}

// Kept out of line so that it has a body of its own, whose address the symbol lookup can be asked
// about.
[[gnu::noinline]] int KnownFunction(int x) { return x * 3 + 1; }

// A CPU profile for the requested seconds in the pprof format, one at a time; program counter
// lookups name the function a counter lies in.
TEST(Server, ProfileAndSymbol) {
  metrics::Registry reg;
  Running r(Config{}, &reg);
  std::atomic<bool> stop{false};
  // Burns CPU so that the profiler has something to sample; the volatile counter keeps the loop
  // from being optimised away.
  std::thread burn([&] {
    volatile uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  HTTPResult first;
  std::thread t([&] { first = Do(r.addr, "GET", "/debug/pprof/profile?seconds=1"); });
  // Gives the first profile time to start. It runs for a second, so the request made after 300 ms
  // falls inside it and is refused at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto busy = Do(r.addr, "GET", "/debug/pprof/profile?seconds=1");
  // The join comes before stop is set, so the burning thread runs through the whole first profile,
  // and first is read only after its writer has ended.
  t.join();
  stop = true;
  burn.join();
  EXPECT_EQ(busy.status, 500);
  EXPECT_NE(busy.body.find("cpu profiling already in use"), std::string::npos) << busy.body;
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.head.find("Content-Type: application/octet-stream"), std::string::npos) << first.head;
  // The header of gperftools' CPU profile: words 0 (header count), 3 (header words), 0
  // (version), the sampling period, 0 (padding).
  ASSERT_GE(first.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  // Copied out because the characters of a string need not be aligned for uintptr_t.
  std::memcpy(words, first.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  EXPECT_GT(first.body.size(), 5 * sizeof(uintptr_t) + 3 * sizeof(uintptr_t)) << "no samples";

  EXPECT_EQ(Do(r.addr, "GET", "/debug/pprof/symbol").body, "num_symbols: 1\n");
  // Two bytes past the entry, to show that a counter inside the function is enough. The answer
  // repeats the counter as it was asked, not the start of the function.
  auto pc = reinterpret_cast<uintptr_t>(&KnownFunction) + 2;
  // The second counter, 0x1, lies in no function and gets no line, so the answer has one line for
  // two counters.
  std::string asked = fmt::format("{:#x}+0x1", pc);
  auto sym = Do(r.addr, "POST", "/debug/pprof/symbol", "", asked);
  EXPECT_EQ(sym.body, fmt::format("{:#x} debug::(anonymous namespace)::KnownFunction\n", pc)) << sym.body;
  EXPECT_EQ(KnownFunction(1), 4);
}

// While a request to /debug/run/trace/db lasts, traces that carry the database tag are saved
// under $TMPDIR/quarn-traces/<pid>; the collection ends with the request.
TEST(Server, TraceCollection) {
  testutil::TempDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  metrics::Registry reg;
  Running r(Config{}, &reg);
  // Dialled by hand because this response lasts as long as the request, and Do would wait for its
  // end.
  auto c = net::DialTCP(r.addr);
  ASSERT_TRUE(c);
  std::string req = "GET /debug/run/trace/db HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
  uint8_t buf[256];
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::string_view(reinterpret_cast<char*>(buf), *n).starts_with("HTTP/1.1 200 OK"));
  // The status line can arrive before the tag is switched on, so this polls for up to 500 * 5 ms =
  // 2.5 seconds.
  for (int i = 0; i < 500 && !traces::IsTagEnabled(traces::TagDB); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(traces::IsTagEnabled(traces::TagDB));
  {
    metrics::Registry m;
    trace::Task root(context::Background(), m.ScopeNamed("pkg"), "request");
    // Only this inner task carries the database tag. At the end of the block db is destroyed
    // before root, so the child ends before its parent, and both have ended before the files are
    // looked for.
    trace::Task db(traces::Tag(root.Context(), traces::TagDB), m.ScopeNamed("pkg"), "query");
  }
  std::filesystem::path dir = std::filesystem::path(traces::Dir());
  EXPECT_TRUE(std::filesystem::exists(dir / "unfiltered")) << dir;
  EXPECT_TRUE(std::filesystem::exists(dir / "filtered")) << dir;
  // Closing the client's end is what ends the request.
  EXPECT_FALSE((*c)->Close());
  // The handler notices at its next write, within a second or two.
  for (int i = 0; i < 600 && traces::IsTagEnabled(traces::TagDB); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(traces::IsTagEnabled(traces::TagDB));
  // CPUProfile reads TMPDIR in this same process too, so the variable must not outlive the test.
  unsetenv("TMPDIR");
}

// With the shell on, a connection that starts with "dbgsh" gets the inspection shell, with the
// server among its values; other connections still get HTTP.
TEST(Server, InspectionShell) {
  metrics::Registry reg;
  Config cfg;
  cfg.Shell = true;
  Running r(cfg, &reg);
  auto c = net::DialTCP(r.addr);
  ASSERT_TRUE(c);
  // The five letters "dbgsh" only select the shell and are not part of a command: what follows
  // them directly, "vars", is the first line of the session.
  std::string in = "dbgshvars\nprint debugServer\nexit\n";
  ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size())));
  std::string all;
  uint8_t buf[1024];
  while (auto n = (*c)->Read(buf)) {
    if (*n == 0) break;
    all.append(reinterpret_cast<char*>(buf), *n);
  }
  // One prompt on entry and one after each of the two answers; "exit" gets neither text nor
  // prompt.
  EXPECT_EQ(all, "> debugServer\n> debug server on " + r.addr + " (control panel off, shell on)\n> ") << all;
  EXPECT_EQ(Do(r.addr, "GET", "/health").body, "OK\n");
}

TEST(Server, CommandLineIsRedacted) {
  // The arguments carry a secret in each of several places: in a URL, in the argument after its
  // flag, after "=", and inside a longer connection string. The key path is only a file name and
  // has to survive.
  cfgstruct::SetArgs({"workq", "--db=postgres://root:hunter2@db:5432/x", "--admin-password", "s3cret",
                      "--token=abc", "dsn=host=x password=pw2 user=u", "--identity.key-path=/k"});
  Config cfg;
  Running r(cfg, nullptr);
  auto cmd = Do(r.addr, "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(cmd.status, 200);
  EXPECT_EQ(cmd.body.find("hunter2"), std::string::npos) << cmd.body;
  EXPECT_EQ(cmd.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(cmd.body.find("abc"), std::string::npos);
  EXPECT_EQ(cmd.body.find("pw2"), std::string::npos);
  EXPECT_NE(cmd.body.find("--identity.key-path=/k"), std::string::npos);
  EXPECT_NE(cmd.body.find("postgres://root:redacted@db:5432/x"), std::string::npos) << cmd.body;
  // The stored command line belongs to the process, so it is cleared for the tests that follow.
  cfgstruct::SetArgs({});
}

TEST(Server, EndlessRequestDoesNotBlockShutdown) {
  Config cfg;
  Running r(cfg, nullptr);
  auto c = net::DialTCP(r.addr);
  ASSERT_TRUE(c);
  std::string req = "GET /debug/run/trace/db HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
  uint8_t buf[256];
  ASSERT_TRUE((*c)->Read(buf));  // the response has begun
  // An idle keep-alive connection and a connection that sent nothing at all.
  auto idle = net::DialTCP(r.addr);
  auto silent = net::DialTCP(r.addr);
  ASSERT_TRUE(idle && silent);
  // All three connections are still open on the client side, so Run can return only if the server
  // closes them itself; otherwise the join in Stop would hang.
  r.Stop();
  EXPECT_FALSE(r.err) << r.err.Text();
}

TEST(Server, NoListenerAndClose) {
  auto s = NewServerWithAtomicLevel(logger::Nop(), nullptr, nullptr, std::nullopt, {}, Config{});
  // The background context never ends, so a Run that waited for it without a listener would hang
  // here.
  EXPECT_FALSE(s->Run(context::Background()));
  EXPECT_FALSE(s->Close());
}

TEST(Names, SlugAndSanitize) {
  EXPECT_EQ(Slug("Hello World_2"), "hello-world-2");
  EXPECT_EQ(SanitizeName(""), "");
  EXPECT_EQ(SanitizeName("1abc"), "_1abc");
  EXPECT_EQ(SanitizeName("a.b-c"), "a_b_c");
  // The two bytes are one UTF-8 character and give one "_", not two.
  EXPECT_EQ(SanitizeName("x\xc3\xa9y"), "x_y");
}

TEST(Panel, ButtonsSortedAndCalled) {
  Panel p(logger::Nop(), "/control", "API");
  // Both groups are added with empty slugs and in reverse order. The page has to sort them by name
  // and derive the slugs, so "Zeta" and "Do It" become "/control/zeta/do-it".
  p.Add({ButtonGroup{"", "Zeta", {Button{"", "Do It", [](std::string* out) {
                                          *out = "done";
                                          return errs::Error();
                                        }}}},
         ButtonGroup{"", "Alpha", {}}});
  Request req;
  req.path = "/control/";
  Response resp;
  p.ServeHTTP(req, resp);
  EXPECT_LT(resp.body.find("Alpha"), resp.body.find("Zeta"));
  EXPECT_NE(resp.body.find("href=\"/control/zeta/do-it\""), std::string::npos);
  Request call;
  call.path = "/control/zeta/do-it";
  Response out;
  p.ServeHTTP(call, out);
  EXPECT_EQ(out.body, "done");
  Request bad;
  // A path outside the panel's own prefix gets "not found", unlike an unknown button below it,
  // which gets "control not found".
  bad.path = "/elsewhere";
  Response nf;
  p.ServeHTTP(bad, nf);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "not found\n");
}

}  // namespace
}  // namespace debug
