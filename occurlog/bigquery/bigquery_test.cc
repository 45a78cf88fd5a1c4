/*
 * Runs the destination, the client and the destination-text parser against an in-memory BigQuery.
 * The fixture swaps the service factory, so clients built inside a test get fakes that all write
 * into one FakeState, whose mutex the fakes and the tests both take. Events go in through Submit
 * or SaveRecord, and the tests then read back tables, columns, chunk sizes and encoded rows. Tests
 * without the fixture cover naming, JSON, descriptor numbering and construction of the real
 * client.
 */
#include "occurlog/bigquery/bigquery.h"

#include <gtest/gtest.h>

#include <thread>

#include "occurlog/bigquery/auth.h"
#include "occurlog/destination/destination.h"

namespace bigquery {
namespace {

using occurlog::pb::Tag;

// An in-process BigQuery: tables with columns and entity tags, inserted rows and appended rows.
struct FakeState {
  // Not recursive, and the fakes take it inside calls made by the destination, so a test must
  // release it before it calls Submit or waits for Run to finish.
  std::mutex mu;
  struct Table {
    TableSpec spec;
    TableMetadata md;
    std::vector<Row> inserted;
    std::vector<std::string> appended;
    int updates = 0;
  };
  std::map<std::string, Table> tables;
  std::vector<std::string> opened_paths;
  // Filled together with opened_paths: entry i of both belongs to the same opened stream.
  std::vector<std::vector<int32_t>> opened_field_numbers;
  // The two lists count differently: append_calls records an append even when it is then refused,
  // while insert_calls records an insert only after the refusal check.
  std::vector<size_t> append_calls, insert_calls;
  bool fail_append = false;
  bool fail_insert = false;
  bool fail_update = false;
  int creates = 0;
  // One counter for all tables, raised on each create and update, so no two versions of any table
  // share an entity tag.
  int etag = 0;
};

struct FakeService : Service {
  std::shared_ptr<FakeState> st;
  explicit FakeService(std::shared_ptr<FakeState> s) : st(std::move(s)) {}
  errs::Result<TableMetadata> Metadata(const context::Context&, const std::string&, const std::string& t) override {
    std::lock_guard l(st->mu);
    auto it = st->tables.find(t);
    // The error class matters more than the text: kNotFound is what tells schema loading to create
    // the table.
    if (it == st->tables.end()) return errs::Unexpected(kNotFound.New("googleapi: Error 404: Not found: Table"));
    return it->second.md;
  }
  errs::Error Create(const context::Context&, const std::string&, const std::string& t, const TableSpec& spec) override {
    std::lock_guard l(st->mu);
    st->creates++;
    // Creating a table that already exists resets its spec and columns but keeps its rows, so two
    // workers racing to create the same table lose nothing already appended.
    auto& tab = st->tables[t];
    tab.spec = spec;
    tab.md = {spec.schema, std::to_string(++st->etag)};
    return {};
  }
  errs::Result<TableMetadata> UpdateSchema(const context::Context&, const std::string&, const std::string& t,
                                           const std::vector<Column>& cols, const std::string& etag) override {
    std::lock_guard l(st->mu);
    if (st->fail_update) return errs::Unexpected(errs::New("update refused"));
    auto& tab = st->tables.at(t);
    // Same rule as an If-Match header: an update based on columns that someone else has changed
    // since is refused, and the caller's tag must be the latest one.
    if (tab.md.etag != etag) return errs::Unexpected(errs::New("precondition failed"));
    tab.md = {cols, std::to_string(++st->etag)};
    tab.updates++;
    return tab.md;
  }
  errs::Error Insert(const context::Context&, const std::string&, const std::string& t,
                     const std::vector<Row>& rows) override {
    std::lock_guard l(st->mu);
    if (st->fail_insert) return errs::New("insert refused");
    st->insert_calls.push_back(rows.size());
    auto& tab = st->tables.at(t);
    tab.inserted.insert(tab.inserted.end(), rows.begin(), rows.end());
    return {};
  }
  errs::Error Close() override { return {}; }
};

struct FakeStream : WriteStream {
  std::shared_ptr<FakeState> st;
  std::string table;
  errs::Error Append(const context::Context&, const std::vector<std::string>& rows) override {
    std::lock_guard l(st->mu);
    // Recorded before the refusal check, so a test can prove how many appends were tried and not
    // just how many worked.
    st->append_calls.push_back(rows.size());
    if (st->fail_append) return errs::New("append refused");
    auto& tab = st->tables.at(table);
    tab.appended.insert(tab.appended.end(), rows.begin(), rows.end());
    return {};
  }
  errs::Error Close() override { return {}; }
};

struct FakeWrite : WriteService {
  std::shared_ptr<FakeState> st;
  errs::Result<std::unique_ptr<WriteStream>> OpenDefaultStream(const context::Context&, const std::string& path,
                                                               const Descriptor& d) override {
    std::lock_guard l(st->mu);
    st->opened_paths.push_back(path);
    std::vector<int32_t> nums;
    // Only the field numbers are kept; they show which columns the stream's descriptor knew when
    // it was opened.
    for (const auto& f : d.fields) nums.push_back(f.number);
    st->opened_field_numbers.push_back(nums);
    auto s = std::make_unique<FakeStream>();
    s->st = st;
    // The table is the last path segment: "projects/proj/datasets/ds/tables/t" gives "t", the key
    // used in FakeState::tables.
    s->table = path.substr(path.rfind('/') + 1);
    return std::unique_ptr<WriteStream>(std::move(s));
  }
  errs::Error Close() override { return {}; }
};

class BigQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = std::make_shared<FakeState>();
    // The lambdas capture a copy of the shared pointer and not the fixture, so the state lives as
    // long as any service made from it.
    auto st = st_;
    prev_ = SetServiceFactory(
        {[st](const context::Context&, const std::string&, const ClientOption&)
             -> errs::Result<std::unique_ptr<Service>> { return std::unique_ptr<Service>(new FakeService(st)); },
         [st](const context::Context&, const std::string&, const ClientOption&)
             -> errs::Result<std::unique_ptr<WriteService>> {
           auto w = std::make_unique<FakeWrite>();
           w->st = st;
           return std::unique_ptr<WriteService>(std::move(w));
         }});
  }
  // Puts the earlier factory back; otherwise tests without this fixture, such as RealService,
  // would go on getting fakes.
  void TearDown() override { SetServiceFactory(prev_); }

  std::shared_ptr<FakeState> st_;
  ServiceFactory prev_;
};

Tag StrTag(std::string key, std::string v) {
  Tag t;
  t.Key = std::move(key);
  t.Value = occurlog::pb::Tag_String_{std::vector<uint8_t>(v.begin(), v.end())};
  return t;
}
Tag IntTag(std::string key, int64_t v) {
  Tag t;
  t.Key = std::move(key);
  t.Value = occurlog::pb::Tag_Int64{v};
  return t;
}

// The timestamp is fixed, so events built here differ only in scope, name and tag. At most one tag
// is attached, and none by default.
std::shared_ptr<occurlog::Event> Ev(std::vector<std::string> scope, std::string name,
                                    std::optional<Tag> tag = std::nullopt) {
  auto e = std::make_shared<occurlog::Event>();
  e->Scope = std::move(scope);
  e->Name = std::move(name);
  e->Timestamp = timeutil::Time::Unix(1700000000, 123456789);
  if (tag) e->Tags.push_back(std::move(*tag));
  return e;
}
std::vector<Tag> OneTag(Tag t) {
  std::vector<Tag> v;
  v.push_back(std::move(t));
  return v;
}

// Table names turn runs of other characters into one underscore and trim the ends: "__x__" with
// "n" gives "x_n", and "!!" alone gives an empty name. Tag fields keep the dot, so "a.b" becomes
// "tag_a.b" while the scope "my.app" becomes "my_app".
TEST(Names, Table) {
  struct Case {
    std::vector<std::string> scope;
    std::string name, want;
  } cases[] = {
      {{"init"}, "init", "init_init"},
      {{"my.app"}, "user-login", "my_app_user_login"},
      {{"__x__"}, "n", "x_n"},
      {{"a", "b c"}, "--", "a_b_c"},
      {{}, "!!", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TableName(c.scope, c.name), c.want);
  EXPECT_EQ(TagFieldName("a-b/c"), "tag_a_b_c");
  EXPECT_EQ(TagFieldName("a.b"), "tag_a.b");
  EXPECT_TRUE(IsTagMissing(BaseColumns(), OneTag(IntTag("x", 1))));
  // With no tags there is nothing to look for, so no column can be missing.
  EXPECT_FALSE(IsTagMissing(BaseColumns(), {}));
}

TEST(Record, SaveAndJSON) {
  Record r;
  r.App = {"app", "0.0.1"};
  r.Src = {"host", "0.0.0.0"};
  r.ReceivedAt = timeutil::Time::Unix(1700000000, 500000000);
  r.Timestamp = timeutil::Time::Unix(1700000000, 0);
  r.Correction = timeutil::Duration(7);
  r.Tags.push_back(IntTag("n-1", 3));
  r.Tags.push_back(StrTag("s", "x"));
  Tag none;
  none.Key = "empty";
  r.Tags.push_back(std::move(none));
  // Seven fixed entries plus the tags n-1 and s make nine.
  EXPECT_EQ(r.Save().size(), 9u);  // a tag without a value has no entry
  auto json = r.ToJSON();
  ASSERT_TRUE(json);
  // The whole text is compared, so key order counts too: fixed entries first, then tags in the
  // order they were added. Half a second is written as ".5" because trailing zeros are dropped,
  // and a whole second has no fraction.
  EXPECT_EQ(*json,
            R"({"application_name":"app","application_version":"0.0.1","source_instance":"host","source_ip":"0.0.0.0",)"
            R"("received_at":"2023-11-14T22:13:20.5Z","timestamp":"2023-11-14T22:13:20Z","correction":7,"tag_n_1":3,)"
            R"("tag_s":"x"})");
}

// The GEOGRAPHY column gets no field but still uses up position 2, so "b" is the second field with
// number 3. Closing the gap would shift the number of every later column.
TEST(Descriptor, NumbersFollowColumnPositions) {
  std::vector<Column> cols = {{"a", "STRING"}, {"g", "GEOGRAPHY"}, {"b", "TIMESTAMP"}, {"c", "FLOAT"}};
  Descriptor d = ToMessageDescriptor(cols);
  ASSERT_EQ(d.fields.size(), 3u);
  EXPECT_EQ(d.name, "BqMessage");
  EXPECT_EQ(d.package, "dynamic");
  EXPECT_EQ(d.fields[1].name, "b");
  EXPECT_EQ(d.fields[1].number, 3);
  // Timestamps travel as integers, so the wire type alone does not tell a TIMESTAMP from an
  // INTEGER column.
  EXPECT_EQ(d.fields[1].type, FieldType::Int64);
  EXPECT_EQ(d.fields[2].type, FieldType::Double);
}

// Messages are compared in full, so rewording one in the parser means changing it here. An unknown
// type with well-formed parameters, such as "udp:addr=x", gives the same error as empty text. The
// credentials path in the last case need not exist, because the fixture's factory ignores the
// client options.
TEST_F(BigQueryTest, DestinationTextTable) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"", "No ocurlog destinatino is defined"},
      {"  |  | ", "No ocurlog destinatino is defined"},
      {"collector.example.com:9002", "No ocurlog destinatino is defined"},
      {"bq:appName", "occurlog destination parameters should be defined in param2=value2 format"},
      {"host9002", "occurlog destination parameters should be defined in the form type:param=value,..."},
      {"udp:addr=x", "No ocurlog destinatino is defined"},
      {"bq:app=x", "Unknown parameter for bigquery destination app. Please use appName/project/dataset"},
      {"bq:appName=a|parallel:workers=x", "workers parameter of parallel destination should be a number and not x"},
      {"bq:appName=a|parallel:threads=2", "Unknown parameter for parallel destination threads. Please use workers"},
      {"bq:appName=a|batch:size=1",
       "Unknown parameter for batch destination size. Please use queueSize/batchSize/flushInterval"},
      {"bq:appName=a|batch:queueSize=q", "queueSize parameter of batch destination should be a number and not q"},
      {"bq:appName=a|batch:batchSize=b", "batchSize parameter of batch destination should be a number and not b"},
      {"bq:appName=a|batch:flushInterval=soon",
       "flushInterval parameter of batch destination should be a duration and not soon"},
      {"parallel:workers=2", "parallel occurlog destination should follow a bq destination"},
      {"bq:appName=a,project=p,dataset=d", ""},
      {"bq:appName=a,project=p,dataset=d|parallel:workers=2|batch:queueSize=100,batchSize=10,flushInterval=5s", ""},
      {"bigquery:appName=a | bq:appName=b,credentialsPath=/x", ""},
  };
  for (const auto& c : cases) {
    auto d = CreateDestination(context::Background(), c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(d) << c.text << ": " << d.error().Text();
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().Text(), c.err) << c.text;
    }
  }
  auto plain = CreateDestination(context::Background(), "bq:appName=a,project=p,dataset=d");
  // With a single stage the destination itself is returned, with no wrapper around it.
  EXPECT_NE(dynamic_cast<BigQueryDestination*>(plain->get()), nullptr);
  // The last stage in the text is the outermost object: events enter the batch queue first and
  // reach BigQuery last.
  auto chain = CreateDestination(context::Background(), "bq:appName=a|parallel:workers=2|batch:queueSize=1");
  EXPECT_NE(dynamic_cast<destination::BatchQueue*>(chain->get()), nullptr);
}

// The real client: an unreadable credentials file fails the destination at construction;
// without one the default credentials are used, and nothing is fetched until the first save.
TEST(RealService, ConstructionReadsCredentialsOnly) {
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  // The file is read while the destination is being built, so a wrong path shows up here as a
  // kAuth error and not at the first save.
  auto bad = CreateDestination(context::Background(), "bq:appName=a,project=p,dataset=d,credentialsPath=/nonexistent/k.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(kAuth.Has(bad.error())) << bad.error().Text();
  auto d = CreateDestination(context::Background(), "bq:appName=a,project=p,dataset=d");
  EXPECT_TRUE(d) << d.error().Text();
}

TEST_F(BigQueryTest, EventsBecomeRowsWithNewColumns) {
  ClientSettings s;
  // Without this the test would sit through the default ten-second pause that follows a column
  // update.
  s.settle = timeutil::Duration(0);
  auto dest = BigQueryDestination::New(context::Background(), "workq-dev", "proj", "ds", s);
  ASSERT_TRUE(dest);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Run gets its own copy of the context through the init capture; the destination closes once
  // that context is cancelled.
  std::thread run([&, ctx = ctx] { (*dest)->Run(ctx); });

  occurlog::EventList events;
  // 1200 is chosen to need more than two chunks of 500. The lone init event goes to a second
  // table, which shows that one submission is split by table.
  for (int i = 0; i < 1200; i++) events.push_back(Ev({"my.app"}, "user-login", IntTag("a-b/c", i)));
  events.push_back(Ev({"init"}, "init"));
  (*dest)->Submit(events);

  {
    std::lock_guard l(st_->mu);
    ASSERT_EQ(st_->tables.count("my_app_user_login"), 1u);
    auto& tab = st_->tables["my_app_user_login"];
    EXPECT_EQ(tab.spec.partition_field, "received_at");
    EXPECT_TRUE(tab.spec.require_partition_filter);
    EXPECT_EQ(tab.spec.clustering, (std::vector<std::string>{"application_name", "source_instance"}));
    // All 1200 events bring the same new tag, yet the column is added by a single update before
    // the rows are written.
    EXPECT_EQ(tab.updates, 1);
    // Seven base columns plus the tag column, which is appended last and therefore gets field
    // number 8.
    ASSERT_EQ(tab.md.schema.size(), 8u);
    EXPECT_EQ(tab.md.schema.back(), (Column{"tag_a_b_c", "INTEGER"}));
    EXPECT_EQ(tab.appended.size(), 1200u);
    // "init_init" sorts before "my_app_user_login", hence the single row first; then 1200 rows
    // split into 500, 500 and 200.
    EXPECT_EQ(st_->append_calls, (std::vector<size_t>{1, 500, 500, 200}));  // tables in name order
    EXPECT_TRUE(tab.inserted.empty());
    EXPECT_EQ(st_->tables["init_init"].appended.size(), 1u);
    // The stream opened for the table carries the new column as field 8.
    bool found = false;
    for (size_t i = 0; i < st_->opened_paths.size(); i++) {
      if (st_->opened_paths[i] == "projects/proj/datasets/ds/tables/my_app_user_login") {
        found = true;
        EXPECT_EQ(st_->opened_field_numbers[i].back(), 8);
      }
    }
    EXPECT_TRUE(found);
    // Row 1 carries tag value 1 as field 8: key (8<<3)|0 = 0x40, varint 1.
    const std::string& row = tab.appended[1];
    EXPECT_NE(row.find(std::string("\x40\x01", 2)), std::string::npos);
    EXPECT_NE(row.find("workq-dev"), std::string::npos);
  }
  // Cancel has to come before join, since Run keeps the thread busy until its context ends.
  cancel();
  run.join();
  // Closed: later submissions are dropped silently.
  (*dest)->Submit({Ev({"init"}, "init")});
  std::lock_guard l(st_->mu);
  EXPECT_EQ(st_->tables["init_init"].appended.size(), 1u);
}

TEST_F(BigQueryTest, AppendFailureFallsBackToInsertInChunks) {
  ClientSettings s;
  s.settle = timeutil::Duration(0);
  auto client = BigQueryClient::New(context::Background(), "p", "d", s);
  ASSERT_TRUE(client);
  // Set before the first save, so the very first append of the table is the one refused.
  st_->fail_append = true;
  std::map<std::string, std::vector<Record>> recs;
  for (int i = 0; i < 1200; i++) {
    Record r;
    r.App = {"app", "0.0.1"};
    r.Tags.push_back(StrTag("k", "v" + std::to_string(i)));
    recs["t"].push_back(std::move(r));
  }
  testing::internal::CaptureStdout();
  // A save that succeeds through the fallback reports no error, even though the append was
  // refused.
  ASSERT_FALSE((*client)->SaveRecord(recs));
  std::string out = testing::internal::GetCapturedStdout();
  // One warning: after the first failed chunk every later chunk goes by insert.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  std::lock_guard l(st_->mu);
  auto& tab = st_->tables["t"];
  ASSERT_EQ(tab.inserted.size(), 1200u);
  // One refused append of 500 rows and no more: the same 500 rows go by insert, and the other two
  // chunks skip the append.
  EXPECT_EQ(st_->append_calls, (std::vector<size_t>{500}));
  EXPECT_EQ(st_->insert_calls, (std::vector<size_t>{500, 500, 200}));
  const Row& row = tab.inserted[1199];
  EXPECT_EQ(row[0].first, "application_name");
  // Tags come after the fixed entries in a row, so the last entry is the tag, and row 1199 proves
  // that order survives the chunking.
  EXPECT_EQ(std::get<std::string>(row.back().second), "v1199");
  EXPECT_EQ(row.back().first, "tag_k");
}

TEST_F(BigQueryTest, FailedSaveIsCountedNotFatal) {
  ClientSettings s;
  s.settle = timeutil::Duration(0);
  auto dest = BigQueryDestination::New(context::Background(), "app", "p", "d", s);
  ASSERT_TRUE(dest);
  st_->fail_update = true;
  // The meters are shared by the whole process, so the test compares differences from these
  // starting totals.
  auto dropped = Mon().GetMeter("dropped_events").Total();
  auto failed = Mon().GetMeter("submit_events_error").Total();
  testing::internal::CaptureStdout();
  (*dest)->Submit({Ev({"s"}, "n", IntTag("new", 1)), Ev({"s"}, "n", IntTag("new", 2))});
  std::string out = testing::internal::GetCapturedStdout();
  // Creating the table still works here; only adding the column for the tag fails, and that loses
  // both events of the submission.
  EXPECT_TRUE(out.starts_with("WARN: Couldn't save occurlog record to BQ: update refused")) << out;
  EXPECT_NE(out.back(), '\n');
  EXPECT_EQ(Mon().GetMeter("dropped_events").Total(), dropped + 2);
  EXPECT_EQ(Mon().GetMeter("submit_events_error").Total(), failed + 2);
  // The cached schema is unchanged: the same tag fails the same way.
  testing::internal::CaptureStdout();
  (*dest)->Submit({Ev({"s"}, "n", IntTag("new", 3))});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Mon().GetMeter("dropped_events").Total(), dropped + 3);
}

TEST_F(BigQueryTest, BatchedChainEndToEnd) {
  // With a one-hour flush interval only full batches can leave the queue within the test: 30
  // events make exactly three batches of 10. The events carry no tags, so no column update or
  // settling pause gets in the way.
  auto d = CreateDestination(context::Background(),
                             "bq:appName=a,project=p,dataset=d|parallel:workers=2|batch:queueSize=100,batchSize=10,"
                             "flushInterval=1h");
  ASSERT_TRUE(d);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread run([&, ctx = ctx] { (*d)->Run(ctx); });
  for (int i = 0; i < 30; i++) (*d)->Submit({Ev({"init"}, "init")});
  // Polls for up to about five seconds; the lock is dropped before each sleep so that the workers
  // can append.
  for (int i = 0; i < 5000; i++) {
    {
      std::lock_guard l(st_->mu);
      if (st_->tables.count("init_init") && st_->tables["init_init"].appended.size() == 30) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel();
  run.join();
  std::lock_guard l(st_->mu);
  // Checked again after Run has ended, so a row written a second time during shutdown would also
  // be noticed.
  EXPECT_EQ(st_->tables["init_init"].appended.size(), 30u);
}

}  // namespace
}  // namespace bigquery
