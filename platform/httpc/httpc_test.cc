/*
 * Exercises Do over HTTPS against a server whose handler runs inside the test process. The fixture
 * writes the server's CA certificate to a temporary file and names it in opts_, which is how Do
 * comes to accept that server. The handler records each request in got_ and answers by path and
 * method. Tests call Do first and then compare the answer and what got_ holds, with mu_ guarding
 * the data both sides use.
 */
#include "platform/httpc/httpc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "testutil/httpsserver.h"

namespace httpc {
namespace {

class HTTPCTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side from overwriting or removing each
    // other's file.
    ca_ = testing::TempDir() + "/httpc-ca-" + std::to_string(::getpid()) + ".pem";
    std::ofstream(ca_) << server_.CAPEM();
    opts_.ca_file = ca_;
  }
  void TearDown() override { std::remove(ca_.c_str()); }

  // The handler uses mu_, got_ and slow_, so they stand before server_: members are built in this
  // order and destroyed in reverse.
  std::mutex mu_;
  std::vector<testutil::HTTPRequest> got_;
  std::chrono::milliseconds slow_{0};
  testutil::HTTPSServer server_{[this](const testutil::HTTPRequest& r) {
    std::chrono::milliseconds pause;
    {
      std::lock_guard l(mu_);
      got_.push_back(r);
      pause = slow_;
    }
    // Waits with mu_ released; otherwise the canceller thread in TimeOutAndCancel could not look
    // at got_ during the pause.
    if (pause.count() > 0) server_.Pause(pause);
    return testutil::HTTPResponse{r.path == "/missing" ? 404 : 200, "answer to " + r.method};
  }};
  std::string ca_;
  Options opts_;
};

// Method, headers and body arrive as sent; any status is an answer.
TEST_F(HTTPCTest, RequestsArriveAsSent) {
  struct Case {
    std::string method, body;
  } cases[] = {{"GET", ""}, {"POST", "{\"a\":1}"}, {"PATCH", "{\"b\":2}"}};
  for (const auto& c : cases) {
    auto r = Do(context::Background(), {c.method, server_.URL() + "/p?q=1", {"X-Test: yes"}, c.body}, opts_);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "answer to " + c.method);
    std::lock_guard l(mu_);
    EXPECT_EQ(got_.back().method, c.method);
    EXPECT_EQ(got_.back().path, "/p?q=1");
    EXPECT_EQ(got_.back().body, c.body);
    EXPECT_EQ(got_.back().Header("x-test"), "yes");
  }
  auto missing = Do(context::Background(), {"GET", server_.URL() + "/missing", {}, ""}, opts_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// A server the given authorities did not certify is refused before anything is sent.
TEST_F(HTTPCTest, UntrustedServerIsRefused) {
  testutil::HTTPSServer other([](const testutil::HTTPRequest&) { return testutil::HTTPResponse{}; });
  auto r = Do(context::Background(), {"POST", other.URL() + "/x", {"Authorization: Bearer secret"}, "b"}, opts_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(kTransport.Has(r.error()));
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos);
}

// The time-out and the context each end a request that gets no answer.
TEST_F(HTTPCTest, TimeOutAndCancel) {
  {
    std::lock_guard l(mu_);
    slow_ = std::chrono::milliseconds(10000);
  }
  Options short_opts = opts_;
  short_opts.timeout = std::chrono::milliseconds(100);
  auto r = Do(context::Background(), {"GET", server_.URL() + "/slow", {}, ""}, short_opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(kTransport.Has(r.error()));

  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the request has reached the server, or after a bounded wait.
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard l(mu_);
        // The timed-out request above counts as the first, so two entries mean the one to be
        // cancelled has arrived. The loop gives up after 500 waits of 5 ms, about 2.5 s, well
        // inside the 10 s pause.
        if (got_.size() >= 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto c = Do(ctx, {"GET", server_.URL() + "/slow", {}, ""}, opts_);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(kTransport.Has(c.error()));
  EXPECT_TRUE(errs::Is(c.error(), context::Canceled())) << c.error().Text();
  server_.Stop();
}

}  // namespace
}  // namespace httpc
