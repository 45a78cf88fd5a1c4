// The REST client against a local HTTPS server that plays Google's token endpoint, the
// BigQuery tables calls and insertAll, and checks every request it gets.
#include "occurlog/bigquery/rest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "occurlog/bigquery/bigquery.h"
#include "platform/baseenc/baseenc.h"
#include "testutil/httpsserver.h"

namespace bigquery {
namespace {

using json = nlohmann::json;
using occurlog::pb::Tag;

std::string FromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  auto b = baseenc::Base64Decode(s);
  if (!b) return "";
  return std::string(b->begin(), b->end());
}

struct RSAKey {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ~RSAKey() { EVP_PKEY_free(key); }
  std::string PEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
};

const RSAKey& TestKey() {
  static RSAKey* k = new RSAKey;
  return *k;
}

// Google, as far as the client sees it. Each endpoint checks what it is sent and records it.
class FakeGoogle {
 public:
  FakeGoogle() : server_([this](const testutil::HTTPRequest& r) { return Serve(r); }) {}

  std::string URL() const { return server_.URL(); }
  testutil::HTTPSServer& Server() { return server_; }

  struct Seen {
    std::string method, path, body, auth, if_match, content_type;
  };

  std::mutex mu;
  std::vector<Seen> seen;                // every request, in order
  std::vector<std::string> problems;     // what a check found wrong
  int token_requests = 0, metadata_requests = 0;
  int64_t expires_in = 3600;
  std::set<std::string> valid_tokens;
  struct Table {
    json resource;
    int etag = 0;
    std::vector<json> rows;
  };
  std::map<std::string, Table> tables;
  std::vector<int> insert_statuses;  // answers for the next insertAll calls, then 200
  std::vector<int> get_statuses;     // the same for tables.get
  bool always_401 = false;
  std::chrono::milliseconds slow{0};  // pause before answering the BigQuery calls

  void Problem(std::string p) { problems.push_back(std::move(p)); }

 private:
  testutil::HTTPResponse Token(const testutil::HTTPRequest& r) {
    token_requests++;
    if (r.method != "POST") Problem("token: method " + r.method);
    if (r.Header("content-type") != "application/x-www-form-urlencoded") Problem("token: content type");
    const std::string prefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
    if (!r.body.starts_with(prefix)) {
      Problem("token: form " + r.body.substr(0, 60));
      return {400, R"({"error":"invalid_request"})"};
    }
    std::string jwt = r.body.substr(prefix.size());
    auto d1 = jwt.find('.'), d2 = jwt.rfind('.');
    if (d1 == std::string::npos || d1 == d2) return {400, R"({"error":"invalid_grant"})"};
    json header = json::parse(FromBase64URL(jwt.substr(0, d1)), nullptr, false);
    json claims = json::parse(FromBase64URL(jwt.substr(d1 + 1, d2 - d1 - 1)), nullptr, false);
    std::string sig = FromBase64URL(jwt.substr(d2 + 1));
    if (header != json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "key-1"}}) Problem("jwt header " + header.dump());
    if (claims["iss"] != "writer@proj.iam.gserviceaccount.com") Problem("jwt iss");
    if (claims["scope"] != "https://www.googleapis.com/auth/bigquery") Problem("jwt scope");
    if (claims["aud"] != URL() + "/token") Problem("jwt aud");
    if (!claims["iat"].is_number() || claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>() != 3600)
      Problem("jwt times");
    std::string input = jwt.substr(0, d2);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, TestKey().key) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const uint8_t*>(sig.data()), sig.size(),
                               reinterpret_cast<const uint8_t*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) return {400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"};
    return Issue();
  }

  testutil::HTTPResponse Issue() {
    std::string tok = "ya29.token-" + std::to_string(valid_tokens.size() + 1);
    valid_tokens.insert(tok);
    return {200, json{{"access_token", tok}, {"expires_in", expires_in}, {"token_type", "Bearer"}}.dump()};
  }

  testutil::HTTPResponse Serve(const testutil::HTTPRequest& r) {
    std::chrono::milliseconds pause{0};
    testutil::HTTPResponse resp;
    {
      std::lock_guard l(mu);
      seen.push_back({r.method, r.path, r.body, r.Header("authorization"), r.Header("if-match"),
                      r.Header("content-type")});
      if (r.path == "/token") return Token(r);
      if (r.path == "/metadata/token") {
        metadata_requests++;
        if (r.Header("metadata-flavor") != "Google") return {403, "{}"};
        return Issue();
      }
      pause = slow;
      resp = Tables(r);
    }
    if (pause.count() > 0) server_.Pause(pause);
    return resp;
  }

  static testutil::HTTPResponse Error(int code, const std::string& msg) {
    return {code, json{{"error", {{"code", code}, {"message", msg}, {"status", "X"}}}}.dump()};
  }

  json Resource(const std::string& name) {
    auto& t = tables[name];
    json res = t.resource;
    res["etag"] = "\"e" + std::to_string(t.etag) + "\"";
    return res;
  }

  testutil::HTTPResponse Tables(const testutil::HTTPRequest& r) {
    std::string auth = r.Header("authorization");
    if (always_401 || !auth.starts_with("Bearer ") || !valid_tokens.count(auth.substr(7))) {
      return Error(401, "Request had invalid authentication credentials.");
    }
    const std::string base = "/bigquery/v2/projects/proj/datasets/ds/tables";
    if (!r.path.starts_with(base)) return Error(404, "Not found: Dataset");
    std::string rest = r.path.substr(base.size());
    if (r.method != "GET" && r.Header("content-type") != "application/json") Problem("content type on " + r.path);
    json body = r.body.empty() ? json() : json::parse(r.body, nullptr, false);
    if (rest.empty() && r.method == "POST") {
      std::string name = body["tableReference"]["tableId"];
      if (body["tableReference"]["projectId"] != "proj" || body["tableReference"]["datasetId"] != "ds")
        Problem("insert: reference");
      if (tables.count(name)) return Error(409, "Already Exists: Table proj:ds." + name);
      tables[name] = {body, 1, {}};
      return {200, Resource(name).dump()};
    }
    if (rest.empty() || rest[0] != '/') return Error(400, "bad path");
    rest.erase(0, 1);
    auto slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    if (slash != std::string::npos && rest.substr(slash) == "/insertAll" && r.method == "POST") {
      if (!tables.count(name)) return Error(404, "Not found: Table proj:ds." + name);
      if (!insert_statuses.empty()) {
        int s = insert_statuses.front();
        insert_statuses.erase(insert_statuses.begin());
        if (s != 200) return Error(s, "Backend error");
      }
      if (body["skipInvalidRows"] != false || body["ignoreUnknownValues"] != false) Problem("insertAll flags");
      json errors = json::array();
      for (size_t i = 0; i < body["rows"].size(); i++) {
        const json& row = body["rows"][i];
        if (!row["insertId"].is_string() || row["insertId"].get<std::string>().size() != 32) Problem("insertId");
        bool known = true;
        for (auto& [k, v] : row["json"].items()) {
          bool has = false;
          for (const auto& f : tables[name].resource["schema"]["fields"]) has = has || f["name"] == k;
          known = known && has;
        }
        if (!known) {
          errors.push_back({{"index", i}, {"errors", {{{"reason", "invalid"}, {"message", "no such field"}}}}});
          continue;
        }
        tables[name].rows.push_back(row);
      }
      json ans = {{"kind", "bigquery#tableDataInsertAllResponse"}};
      if (!errors.empty()) ans["insertErrors"] = errors;
      return {200, ans.dump()};
    }
    if (slash != std::string::npos) return Error(400, "bad path");
    if (r.method == "GET") {
      if (!get_statuses.empty()) {
        int s = get_statuses.front();
        get_statuses.erase(get_statuses.begin());
        if (s != 200) return Error(s, "Backend error");
      }
      if (!tables.count(name)) return Error(404, "Not found: Table proj:ds." + name);
      return {200, Resource(name).dump()};
    }
    if (r.method == "PATCH") {
      if (!tables.count(name)) return Error(404, "Not found: Table proj:ds." + name);
      if (r.Header("if-match") != Resource(name)["etag"]) return Error(412, "Precondition check failed.");
      tables[name].resource["schema"] = body["schema"];
      tables[name].etag++;
      return {200, Resource(name).dump()};
    }
    return Error(400, "bad method");
  }

  testutil::HTTPSServer server_;
};

class RestTest : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    dir_ = testing::TempDir() + "/resttest-" + std::to_string(::getpid()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    ca_file_ = dir_ + "/ca.pem";
    std::ofstream(ca_file_) << fake_.Server().CAPEM();
    creds_ = dir_ + "/key.json";
    std::ofstream(creds_) << CredentialsJSON().dump();
    opts_.bigquery_url = fake_.URL() + "/bigquery/v2";
    opts_.auth.metadata_token_url = fake_.URL() + "/metadata/token";
    opts_.auth.http.ca_file = ca_file_;
    opts_.auth.http.timeout = std::chrono::milliseconds(5000);
    opts_.backoff = opts_.auth.backoff = std::chrono::milliseconds(1);
  }
  void TearDown() override {
    std::lock_guard l(fake_.mu);
    EXPECT_TRUE(fake_.problems.empty()) << testing::PrintToString(fake_.problems);
    std::filesystem::remove_all(dir_);
  }

  json CredentialsJSON() {
    return {{"type", "service_account"},
            {"project_id", "proj"},
            {"private_key_id", "key-1"},
            {"private_key", TestKey().PEM()},
            {"client_email", "writer@proj.iam.gserviceaccount.com"},
            {"token_uri", fake_.URL() + "/token"}};
  }

  std::unique_ptr<Service> NewService() {
    auto s = NewRestService("proj", {creds_}, opts_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // With one text tag when a key is given.
  static Record Rec(int i, std::string key = "", std::string value = "") {
    Record r;
    r.App = {"workq-dev", "0.0.1"};
    r.Src = {"host", "0.0.0.0"};
    r.ReceivedAt = timeutil::Time::Unix(1700000000, 123456789);
    r.Timestamp = timeutil::Time::Unix(1700000000 + i, 5000);
    if (!key.empty()) r.Tags.push_back(StrTag(key, value));
    return r;
  }
  static Tag StrTag(std::string k, std::string v) {
    Tag t;
    t.Key = std::move(k);
    t.Value = occurlog::pb::Tag_String_{std::vector<uint8_t>(v.begin(), v.end())};
    return t;
  }

  FakeGoogle fake_;
  RestOptions opts_;
  std::string dir_, ca_file_, creds_;
};

// The writer's whole road: token, table made on first use, a column for the new tag patched
// with the entity tag, rows streamed with insert IDs; a second save reuses token and schema.
TEST_F(RestTest, WriterCreatesTableAddsColumnAndStreamsRows) {
  ServiceFactory prev = SetServiceFactory(RestServiceFactory(opts_));
  ClientSettings s;
  s.option.credentials_file = creds_;
  s.settle = timeutil::Duration(0);
  auto client = BigQueryClient::New(context::Background(), "proj", "ds", s);
  ASSERT_TRUE(client) << client.error().Text();
  std::map<std::string, std::vector<Record>> recs;
  for (int i = 0; i < 3; i++) recs["my_app_login"].push_back(Rec(i, "a-b/c", "v" + std::to_string(i)));
  errs::Error err = (*client)->SaveRecord(recs);
  ASSERT_FALSE(err) << err.Text();
  recs["my_app_login"].clear();
  recs["my_app_login"].push_back(Rec(7, "a-b/c", "again"));
  err = (*client)->SaveRecord(recs);
  ASSERT_FALSE(err) << err.Text();
  (void)(*client)->Close();
  SetServiceFactory(prev);

  std::lock_guard l(fake_.mu);
  // The service and the write path each exchanged one JWT, and kept their tokens.
  EXPECT_EQ(fake_.token_requests, 2);
  std::vector<std::string> calls;
  for (const auto& r : fake_.seen) {
    if (r.path == "/token") continue;
    calls.push_back(r.method + " " + r.path.substr(std::string("/bigquery/v2/projects/proj/datasets/ds").size()));
    EXPECT_TRUE(r.auth.starts_with("Bearer ya29.token-")) << r.auth;
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /tables/my_app_login", "POST /tables", "GET /tables/my_app_login",
                                             "PATCH /tables/my_app_login", "POST /tables/my_app_login/insertAll",
                                             "POST /tables/my_app_login/insertAll"}));
  const auto& tab = fake_.tables["my_app_login"];
  const json& res = tab.resource;
  EXPECT_EQ(res["friendlyName"], "my_app_login");
  EXPECT_EQ(res["timePartitioning"], (json{{"type", "DAY"}, {"field", "received_at"}}));
  EXPECT_EQ(res["requirePartitionFilter"], true);
  EXPECT_EQ(res["clustering"]["fields"], (json{"application_name", "source_instance"}));
  const json& fields = res["schema"]["fields"];
  ASSERT_EQ(fields.size(), 8u);
  EXPECT_EQ(fields[0], (json{{"name", "application_name"}, {"type", "STRING"}, {"mode", "NULLABLE"}}));
  EXPECT_EQ(fields[4]["type"], "TIMESTAMP");
  EXPECT_EQ(fields[7], (json{{"name", "tag_a_b_c"}, {"type", "STRING"}, {"mode", "NULLABLE"}}));
  // The patch named the entity tag of the table as created.
  for (const auto& r : fake_.seen)
    if (r.method == "PATCH") {
      EXPECT_EQ(r.if_match, "\"e1\"");
    }
  ASSERT_EQ(tab.rows.size(), 4u);
  const json& row = tab.rows[1]["json"];
  EXPECT_EQ(row["application_name"], "workq-dev");
  EXPECT_EQ(row["received_at"], "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(row["timestamp"], "2023-11-14T22:13:21.000005Z");
  EXPECT_EQ(row["tag_a_b_c"], "v1");
  std::set<std::string> ids;
  for (const auto& r : tab.rows) ids.insert(r["insertId"].get<std::string>());
  EXPECT_EQ(ids.size(), 4u);
}

// A batch the service keeps refusing is retried boundedly on both paths, then counted as
// dropped and reported; nothing of it is lost without a count.
TEST_F(RestTest, FinallyFailedBatchIsCountedDropped) {
  ServiceFactory prev = SetServiceFactory(RestServiceFactory(opts_));
  ClientSettings s;
  s.option.credentials_file = creds_;
  s.settle = timeutil::Duration(0);
  auto dest = BigQueryDestination::New(context::Background(), "app", "proj", "ds", s);
  SetServiceFactory(prev);
  ASSERT_TRUE(dest) << dest.error().Text();
  {
    std::lock_guard l(fake_.mu);
    fake_.insert_statuses.assign(100, 503);
  }
  auto dropped = Mon().GetMeter("dropped_events").Total();
  occurlog::EventList events;
  for (int i = 0; i < 3; i++) {
    auto ev = std::make_shared<occurlog::Event>();
    ev->Name = "n";
    ev->Scope = {"s"};
    ev->Timestamp = timeutil::Time::Now();
    events.push_back(ev);
  }
  testing::internal::CaptureStdout();
  (*dest)->Submit(events);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN: Couldn't save occurlog record to BQ: "), std::string::npos) << out;
  EXPECT_EQ(out.find("ya29"), std::string::npos) << out;
  EXPECT_EQ(Mon().GetMeter("dropped_events").Total(), dropped + 3);
  std::lock_guard l(fake_.mu);
  int inserts = 0;
  for (const auto& r : fake_.seen) inserts += r.path.ends_with("/insertAll");
  EXPECT_EQ(inserts, 2 * opts_.attempts);  // the write stream's tries, then the fall-back's
  EXPECT_TRUE(fake_.tables["s_n"].rows.empty());
}

// insertAll by the streaming insert and by the write stream give the same rows the same IDs,
// so the writer's fall-back of a chunk cannot double what already went in.
TEST_F(RestTest, InsertIDsAgreeBetweenInsertAndStream) {
  auto svc = NewService();
  auto write = NewRestWriteService("proj", {creds_}, opts_);
  ASSERT_TRUE(svc && write);
  auto ctx = context::Background();
  std::vector<Column> cols = BaseColumns();
  cols.push_back({"tag_k", "STRING"});
  ASSERT_FALSE(svc->Create(ctx, "ds", "t", {"t", "received_at", true, {}, cols}));
  auto md = svc->Metadata(ctx, "ds", "t");
  ASSERT_TRUE(md) << md.error().Text();
  EXPECT_EQ(md->schema, cols);
  auto schema = Schema::New(ctx, *svc, "ds", "t");
  ASSERT_TRUE(schema);
  std::vector<Record> recs;
  recs.push_back(Rec(0, "k", "x"));
  recs.push_back(Rec(1, "k", "y"));
  std::vector<Row> rows;
  std::vector<std::string> pbs;
  for (const auto& r : recs) {
    rows.push_back(r.Save());
    pbs.push_back((*schema)->RecordToPB(r).value());
  }
  ASSERT_FALSE(svc->Insert(ctx, "ds", "t", rows));
  auto stream = (*write)->OpenDefaultStream(ctx, "projects/proj/datasets/ds/tables/t", (*schema)->PBDescriptor());
  ASSERT_TRUE(stream);
  errs::Error err = (*stream)->Append(ctx, pbs);
  ASSERT_FALSE(err) << err.Text();
  std::lock_guard l(fake_.mu);
  const auto& got = fake_.tables["t"].rows;
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(got[i]["insertId"], got[i + 2]["insertId"]);
    EXPECT_EQ(got[i]["json"]["tag_k"], got[i + 2]["json"]["tag_k"]);
    EXPECT_EQ(got[i + 2]["json"]["timestamp"], got[i]["json"]["timestamp"]);
  }
  EXPECT_NE(got[0]["insertId"], got[1]["insertId"]);
}

// A refused token is replaced once; a second refusal is the answer, with no token in its text.
TEST_F(RestTest, UnauthorizedRefreshesTokenOnce) {
  auto svc = NewService();
  auto ctx = context::Background();
  ASSERT_FALSE(svc->Create(ctx, "ds", "t", {"t", "", false, {}, BaseColumns()}));
  {
    std::lock_guard l(fake_.mu);
    fake_.valid_tokens.clear();  // the service forgot the token
  }
  auto md = svc->Metadata(ctx, "ds", "t");
  ASSERT_TRUE(md) << md.error().Text();
  {
    std::lock_guard l(fake_.mu);
    EXPECT_EQ(fake_.token_requests, 2);
    fake_.always_401 = true;
  }
  md = svc->Metadata(ctx, "ds", "t");
  ASSERT_FALSE(md);
  EXPECT_TRUE(kAPI.Has(md.error())) << md.error().Text();
  std::lock_guard l(fake_.mu);
  EXPECT_EQ(fake_.token_requests, 3);
  for (const auto& t : fake_.valid_tokens) EXPECT_EQ(md.error().Detailed().find(t), std::string::npos);
  EXPECT_EQ(md.error().Detailed().find("ya29"), std::string::npos);
}

// 429 and 5xx are retried with the same body; a lasting failure ends after the bounded tries.
TEST_F(RestTest, ServerErrorsAreRetriedBounded) {
  auto svc = NewService();
  auto ctx = context::Background();
  ASSERT_FALSE(svc->Create(ctx, "ds", "t", {"t", "", false, {}, BaseColumns()}));
  auto count_inserts = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : fake_.seen)
      if (r.path.ends_with("/insertAll")) bodies.push_back(r.body);
    return bodies;
  };
  {
    std::lock_guard l(fake_.mu);
    fake_.insert_statuses = {503, 429};
  }
  ASSERT_FALSE(svc->Insert(ctx, "ds", "t", {Rec(0).Save()}));
  {
    std::lock_guard l(fake_.mu);
    auto bodies = count_inserts();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], bodies[2]);
    EXPECT_EQ(fake_.tables["t"].rows.size(), 1u);
    fake_.insert_statuses = {500, 500, 500, 500, 500};
  }
  errs::Error err = svc->Insert(ctx, "ds", "t", {Rec(1).Save()});
  ASSERT_TRUE(err);
  EXPECT_TRUE(kAPI.Has(err));
  {
    std::lock_guard l(fake_.mu);
    EXPECT_EQ(count_inserts().size(), 3u + 4u);  // opts_.attempts
    fake_.get_statuses = {400};
  }
  // A refusal that another try cannot change is not retried.
  auto md = svc->Metadata(ctx, "ds", "t");
  EXPECT_FALSE(md);
  std::lock_guard l(fake_.mu);
  int gets = 0;
  for (const auto& r : fake_.seen) gets += r.method == "GET";
  EXPECT_EQ(gets, 1);
}

// A slow service ends each try at the time-out; the tries stay bounded.
TEST_F(RestTest, SlowServiceTimesOut) {
  opts_.auth.http.timeout = std::chrono::milliseconds(200);
  opts_.attempts = 2;
  auto svc = NewService();
  {
    std::lock_guard l(fake_.mu);
    fake_.slow = std::chrono::milliseconds(10000);
  }
  auto md = svc->Metadata(context::Background(), "ds", "t");
  ASSERT_FALSE(md);
  EXPECT_TRUE(httpc::kTransport.Has(md.error())) << md.error().Text();
  fake_.Server().Stop();  // wakes the paused handlers
  std::lock_guard l(fake_.mu);
  int gets = 0;
  for (const auto& r : fake_.seen) gets += r.method == "GET";
  EXPECT_EQ(gets, 2);
}

// Missing tables and stale entity tags are told apart; rows the service refuses are an error.
TEST_F(RestTest, NotFoundPreconditionAndRefusedRows) {
  auto svc = NewService();
  auto ctx = context::Background();
  auto md = svc->Metadata(ctx, "ds", "nope");
  ASSERT_FALSE(md);
  EXPECT_TRUE(kNotFound.Has(md.error()));
  ASSERT_FALSE(svc->Create(ctx, "ds", "t", {"t", "", false, {}, BaseColumns()}));
  // A second creation (another worker's) finds the table there and is no failure.
  EXPECT_FALSE(svc->Create(ctx, "ds", "t", {"t", "", false, {}, BaseColumns()}));
  auto stale = svc->UpdateSchema(ctx, "ds", "t", BaseColumns(), "\"e0\"");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(kAPI.Has(stale.error()));
  EXPECT_FALSE(kNotFound.Has(stale.error()));
  errs::Error err = svc->Insert(ctx, "ds", "t", {Rec(0, "unknown", "x").Save()});
  ASSERT_TRUE(err);
  EXPECT_TRUE(kInsertRefused.Has(err)) << err.Text();
}

// Credentials: a file that cannot serve fails at construction by class, without its contents
// in the text; without a file the environment's file and then the metadata server are used.
TEST_F(RestTest, CredentialSources) {
  json good = CredentialsJSON();
  json wrong_type = good, no_key = good, ec_key = good;
  wrong_type["type"] = "authorized_user";
  no_key.erase("private_key");
  ec_key["private_key"] = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string name, content;
  } cases[] = {{"missing", ""}, {"notjson", "{\"private_key\": \"" + TestKey().PEM().substr(30, 40)},
               {"type", wrong_type.dump()}, {"nokey", no_key.dump()}, {"eckey", ec_key.dump()}};
  for (const auto& c : cases) {
    std::string path = dir_ + "/" + c.name + ".json";
    if (!c.content.empty()) std::ofstream(path) << c.content;
    auto s = NewRestService("proj", {path}, opts_);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(kAuth.Has(s.error())) << c.name;
    EXPECT_EQ(s.error().Detailed().find(TestKey().PEM().substr(30, 40)), std::string::npos) << c.name;
  }

  // GOOGLE_APPLICATION_CREDENTIALS names the key file.
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", creds_.c_str(), 1);
  auto svc = NewRestService("proj", {}, opts_);
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  ASSERT_TRUE(svc);
  (void)(*svc)->Metadata(context::Background(), "ds", "t");
  // Then the metadata server, whose short-lived tokens are fetched anew when about to expire.
  {
    std::lock_guard l(fake_.mu);
    EXPECT_EQ(fake_.token_requests, 1);
    fake_.expires_in = 30;
  }
  auto meta = NewRestService("proj", {}, opts_);
  ASSERT_TRUE(meta);
  (void)(*meta)->Metadata(context::Background(), "ds", "t");
  (void)(*meta)->Metadata(context::Background(), "ds", "t");
  std::lock_guard l(fake_.mu);
  EXPECT_EQ(fake_.metadata_requests, 2);
  EXPECT_EQ(fake_.token_requests, 1);
}

// A refused token exchange names the endpoint's reason, not the assertion or the key.
TEST_F(RestTest, RefusedExchangeKeepsSecretsOut) {
  RSAKey other;
  json creds = CredentialsJSON();
  creds["private_key"] = other.PEM();
  std::string path = dir_ + "/other.json";
  std::ofstream(path) << creds.dump();
  auto svc = NewRestService("proj", {path}, opts_);
  ASSERT_TRUE(svc);
  auto md = (*svc)->Metadata(context::Background(), "ds", "t");
  ASSERT_FALSE(md);
  EXPECT_TRUE(kAuth.Has(md.error()));
  std::string text = md.error().Detailed();
  EXPECT_NE(text.find("Invalid JWT Signature."), std::string::npos) << text;
  EXPECT_EQ(text.find("eyJ"), std::string::npos) << text;  // no JWT
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  std::lock_guard l(fake_.mu);
  EXPECT_EQ(fake_.token_requests, 1);  // a 400 is not retried
}

}  // namespace
}  // namespace bigquery
