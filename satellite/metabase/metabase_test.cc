/*
 * Checks the placeholder rewrite, the split schema and the objects-table SQL texts against exact
 * strings and counts. The counts follow from the table's 21 columns, 4 of them the key, so adding
 * or removing a column changes them. The schema test calls Init before it reads the statements;
 * the tests of the SQL texts make no such call, since those are built on first use.
 */
#include "satellite/metabase/metabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace metabase {
namespace {

// Counts matches that do not overlap; what must not be empty, since the search moves on by its
// length.
size_t Count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) n++;
  return n;
}

TEST(Rebind, NumbersPlaceholdersOutsideLiteralsAndComments) {
  struct Case {
    std::string in, out;
  };
  // Block comments and backticks do not shield a "?", and a backslash does not escape a quote. In
  // the last case the literal '\' therefore ends at its second quote, the next "?" becomes $2, and
  // the quote after it opens a literal that runs to the end.
  const Case cases[] = {
      {"SELECT a FROM t WHERE a = ? AND b = ? OR c = ?", "SELECT a FROM t WHERE a = $1 AND b = $2 OR c = $3"},
      {"", ""},
      {"VALUES (?" "?)", "VALUES ($1$2)"},
      {"SELECT '?', \"?\", ? -- ?\n, ?", "SELECT '?', \"?\", $1 -- ?\n, $2"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"SELECT 'open ?", "SELECT 'open ?"},
      {"SELECT 1 - ? /* ? */", "SELECT 1 - $1 /* $2 */"},
      {"SELECT `?`, '\\' ?', ?", "SELECT `$1`, '\\' $2', ?"},
  };
  for (const Case& c : cases) EXPECT_EQ(postgresRebind{}.Rebind(c.in), c.out) << c.in;
}

TEST(Schema, SplitsIntoTheFourTables) {
  ASSERT_FALSE(Init());
  ASSERT_FALSE(Init());
  // Pins the length of the built-in text, so a schema edit that changes it must update this
  // number.
  EXPECT_EQ(TiDBSchema().size(), 3768u);
  const auto& statements = SchemaStatements();
  ASSERT_EQ(statements.size(), 4u);
  const char* tables[] = {"objects", "segments", "node_aliases", "bucket_eventing_outbox"};
  for (size_t i = 0; i < 4; i++) {
    std::string_view s = statements[i];
    s.remove_prefix(s.find_first_not_of(" \t\n"));
    EXPECT_TRUE(s.starts_with(std::string("CREATE TABLE IF NOT EXISTS ") + tables[i] + " (")) << s.substr(0, 60);
    EXPECT_EQ(s.find("/*"), std::string_view::npos);
    EXPECT_EQ(s.find("CLUSTERED"), std::string_view::npos);
  }
  // Every column of the objects table, and product_id.
  for (std::string_view c : ObjectColumns()) EXPECT_NE(statements[0].find("\t" + std::string(c) + " "), std::string::npos) << c;
  EXPECT_NE(statements[0].find("product_id"), std::string::npos);
  EXPECT_NE(statements[2].find("UNIQUE KEY node_aliases_node_alias_key (node_alias)"), std::string::npos);
}

TEST(LazyTexts, Shapes) {
  ASSERT_EQ(ObjectColumns().size(), 21u);
  std::string joined = ObjectColumnsJoined();
  EXPECT_TRUE(joined.starts_with("project_id, bucket_name, object_key, version, stream_id, "));
  EXPECT_TRUE(joined.ends_with("retention_mode, retain_until"));

  const std::string& q1 = IterateObjectsQuery();
  EXPECT_EQ(Count(q1, "?"), 0u);
  for (int i = 1; i <= 6; i++) EXPECT_NE(q1.find("$" + std::to_string(i)), std::string::npos) << i;
  EXPECT_EQ(q1.find("$7"), std::string::npos);

  EXPECT_EQ(InsertObjectsSelect(), "INSERT INTO objects (" + joined + ") SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, "
                                   "$10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21");
  EXPECT_TRUE(UpsertObjectsPostgres().starts_with(InsertObjectsSelect() +
                                                  " ON CONFLICT (project_id, bucket_name, object_key, version) DO "
                                                  "UPDATE SET stream_id = EXCLUDED.stream_id, "));
  // 21 columns less the 4 key columns leave 17 assignments; the key that caused the conflict is
  // not reassigned.
  EXPECT_EQ(Count(UpsertObjectsPostgres(), "EXCLUDED."), 17u);
  EXPECT_EQ(UpsertObjectsPostgres().find("version = EXCLUDED"), std::string::npos);
  EXPECT_TRUE(UpsertObjectsPostgres().ends_with("retain_until = EXCLUDED.retain_until"));

  EXPECT_EQ(Count(InsertObjectsValues(), "?"), 21u);
  EXPECT_TRUE(InsertObjectsValues().ends_with(", ?)"));
  EXPECT_TRUE(UpsertObjectsMySQL().starts_with(InsertObjectsValues() +
                                               " ON DUPLICATE KEY UPDATE stream_id = VALUES(stream_id), "));
  // The insert's own list is written "VALUES (" with a space, so just the 17 assignments match.
  EXPECT_EQ(Count(UpsertObjectsMySQL(), "VALUES("), 17u);
  EXPECT_EQ(UpsertObjectsMySQL().find("version = VALUES"), std::string::npos);

  const std::string& q7 = UpdateObjectByKey();
  // SET covers version and the 17 non-key columns, and the WHERE key takes 4 more: 18 + 4 = 22.
  // Version is bound twice, as the new value and as part of the old key.
  EXPECT_EQ(Count(q7, "?"), 22u);
  EXPECT_TRUE(q7.starts_with("UPDATE objects SET version = ?, stream_id = ?, "));
  EXPECT_TRUE(q7.ends_with("retain_until = ? WHERE (project_id, bucket_name, object_key, version) = (?, ?, ?, ?)"));
}

TEST(LazyTexts, BuiltOnceForConcurrentCallers) {
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot of a vector that is not resized, so no lock is needed; i is
  // copied because the loop changes it.
  for (size_t i = 0; i < seen.size(); i++) threads.emplace_back([&, i] { seen[i] = &UpsertObjectsMySQL(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const std::string* p) { return p == seen[0]; }));
}

}  // namespace
}  // namespace metabase
