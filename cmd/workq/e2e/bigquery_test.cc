// workq with a "bq:" event destination and a credentials file streams its events to a local
// HTTPS stand-in for Google's token endpoint and BigQuery.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "testutil/certs.h"
#include "testutil/httpsserver.h"
#include "testutil/workqclient/process.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string RSAKeyPEM() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the PEM is written unencrypted, under a "BEGIN PRIVATE KEY"
  // header.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero. The text is
  // therefore copied by length, and before BIO_free releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

// Just enough of Google: tokens for any assertion, tables made and read, rows kept.
struct Fake {
  // Guards every field below. Serve holds it for a whole request, and the test takes it before
  // looking at the fields while the server runs.
  std::mutex mu;
  std::map<std::string, json> tables;
  std::map<std::string, std::vector<json>> rows;
  int tokens = 0;
  // Paths of requests that came without the issued token; the test expects none.
  std::vector<std::string> unauthorized;

  testutil::HTTPResponse Serve(const testutil::HTTPRequest& r) {
    std::lock_guard l(mu);
    if (r.path == "/token") {
      if (r.body.find("assertion=") == std::string::npos) return {400, R"({"error":"invalid_request"})"};
      tokens++;
      return {200, R"({"access_token":"tok","expires_in":3600,"token_type":"Bearer"})"};
    }
    // The token path is answered above this check, because a client asking for its first token has
    // none to show.
    if (r.Header("authorization") != "Bearer tok") {
      unauthorized.push_back(r.path);
      return {401, R"({"error":{"code":401,"message":"no"}})"};
    }
    const std::string base = "/bigquery/v2/projects/proj/datasets/ds/tables";
    if (!r.path.starts_with(base)) return {404, R"({"error":{"code":404,"message":"Not found: Dataset"}})"};
    std::string rest = r.path.substr(base.size());
    // Parsing runs with exceptions off, so a malformed body yields a discarded value instead of
    // throwing out of the handler.
    json body = r.body.empty() ? json() : json::parse(r.body, nullptr, false);
    if (rest.empty() && r.method == "POST") {
      std::string name = body["tableReference"]["tableId"];
      body["etag"] = "e1";
      tables[name] = body;
      return {200, body.dump()};
    }
    // rest begins with a slash, so the name starts at 1 and runs to the next slash or the end. For
    // "/init_init/insertAll" that slash is at 10, and the 9 characters between are "init_init".
    std::string name = rest.substr(1, rest.find('/', 1) == std::string::npos ? std::string::npos : rest.find('/', 1) - 1);
    // Rows and schema changes for an unknown table get a 404, so the client has to create the
    // table before it can insert.
    if (!tables.count(name)) return {404, R"({"error":{"code":404,"message":"Not found: Table"}})"};
    if (rest.ends_with("/insertAll")) {
      for (const auto& row : body["rows"]) rows[name].push_back(row);
      return {200, R"({"kind":"bigquery#tableDataInsertAllResponse"})"};
    }
    if (r.method == "PATCH") {
      tables[name]["schema"] = body["schema"];
      tables[name]["etag"] = "e2";
    }
    // Both a plain read and a PATCH end here and return the table as it now stands.
    return {200, tables[name].dump()};
  }
};

TEST(WorkqBigQuery, EventsStreamToTheService) {
  std::string tmpl = "/tmp/workq-bq-XXXXXX";
  // mkdtemp overwrites the X characters in place, which is why it gets a writable buffer and not a
  // literal.
  std::string dir = mkdtemp(tmpl.data());
  testutil::Chain chain = testutil::NewChain();
  workqclient::WriteServerDirs(dir, chain.ChainPEM(), chain.KeyPEM());

  Fake fake;
  // The handler refers to fake, which is declared first and so outlives the server.
  testutil::HTTPSServer server([&](const testutil::HTTPRequest& r) { return fake.Serve(r); });
  std::ofstream(dir + "/ca.pem") << server.CAPEM();
  json creds = {{"type", "service_account"},
                {"private_key_id", "k1"},
                {"private_key", RSAKeyPEM()},
                {"client_email", "w@proj.iam.gserviceaccount.com"},
                {"token_uri", server.URL() + "/token"}};
  std::ofstream(dir + "/key.json") << creds.dump();
  // The child inherits these: Google's endpoints replaced by the local server.
  ::setenv("QUARN_TEST_BIGQUERY_URL", (server.URL() + "/bigquery/v2").c_str(), 1);
  ::setenv("QUARN_TEST_GOOGLE_CA_FILE", (dir + "/ca.pem").c_str(), 1);
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");

  std::string addr = workqclient::FreeAddr();
  // The child takes its environment when it starts, so the variables must be set before this and
  // can be cleared right after it. The short flush interval sends a lone event without waiting for
  // a batch of 10 to fill.
  workqclient::Process p(
      WORKQ_BINARY,
      {"--defaults=test", "--config-dir=" + dir + "/config", "--identity-dir=" + dir + "/identity",
       "--listen-address=" + addr, "--debug.addr=", "--tls.revocation-dburl=bolt://" + dir + "/revocations.db",
       "--init-alloc=1MiB", "--max-mem-per-placement=16MiB", "--mem-release-threshold=1MiB", "--log.level=debug",
       "--metrics.addr=127.0.0.1:9", "--metrics.interval=1h",
       "--metrics.event-addr=bq:appName=workq-e2e,project=proj,dataset=ds,credentialsPath=" + dir +
           "/key.json|parallel:workers=1|batch:queueSize=100,batchSize=10,flushInterval=50ms"},
      dir + "/stderr");
  ::unsetenv("QUARN_TEST_BIGQUERY_URL");
  ::unsetenv("QUARN_TEST_GOOGLE_CA_FILE");
  ASSERT_TRUE(workqclient::WaitListening(addr, 10s)) << p.Stderr();

  // The start-up event "init" becomes a row of the table init_init.
  json row;
  // Polls for about 10 seconds at most: 1000 rounds with a 10 ms pause each.
  for (int i = 0; i < 1000 && row.is_null(); i++) {
    {
      // The lock ends with this block, before the pause; held across it, it would keep Serve from
      // storing the row.
      std::lock_guard l(fake.mu);
      if (!fake.rows["init_init"].empty()) row = fake.rows["init_init"].front();
    }
    if (row.is_null()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(row.is_null()) << p.Stderr();
  EXPECT_EQ(row["json"]["application_name"], "workq-e2e");
  EXPECT_EQ(row["insertId"].get<std::string>().size(), 32u);
  {
    std::lock_guard l(fake.mu);
    EXPECT_EQ(fake.tables["init_init"]["timePartitioning"]["field"], "received_at");
    EXPECT_GE(fake.tokens, 1);
    EXPECT_TRUE(fake.unauthorized.empty());
  }
  p.Signal(SIGTERM);
  // Waiting for the exit comes before reading stderr, so the checks below see the whole log.
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  std::string err = p.Stderr();
  EXPECT_EQ(err.find("Occurlog BQ destination couldn't be initialized"), std::string::npos) << err;
  // The credentials file holds a private key, and even at debug level no part bearing its PEM
  // header may reach the log.
  EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos);
  // The server stops only after workq has exited, so events sent during shutdown still find a
  // receiver.
  server.Stop();
  fs::remove_all(dir);
}

}  // namespace
