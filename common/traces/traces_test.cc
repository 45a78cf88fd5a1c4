/*
 * Runs one collection end to end against a private trace registry and checks the files it leaves.
 * TMPDIR points at a temporary directory while three traces run in turn: an untagged one, a tagged
 * one, and a tagged one after the collection has stopped. Saving happens when a root span ends, so
 * each trace lives in a block of its own and the directories are read after that block closes.
 */
#include "common/traces/traces.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/metrics/metrics.h"
#include "testutil/tempdir.h"

namespace traces {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Files(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  // A directory that does not exist counts as empty, since directory_iterator would throw on it.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ext) out.push_back(e.path());
  }
  return out;
}

nlohmann::json ReadJSON(const fs::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(s);
}

// A trace that carries the tag is saved whole and filtered, as JSON and SVG, when its root
// ends; a trace without the tag, and traces after the collection stopped, are not.
TEST(CollectTraces, SavesTaggedTraces) {
  testutil::TempDir tmp;
  // Set before the first Dir() call, as the path is built from TMPDIR.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  EXPECT_EQ(Dir(), tmp.path() + "/quarn-traces/" + std::to_string(::getpid()));
  trace::Registry reg;
  metrics::Registry mreg;
  auto& scope = mreg.ScopeNamed("pkg");
  std::vector<std::string> logged;
  EXPECT_FALSE(IsTagEnabled(TagDB));
  auto stop = CollectTraces([&](std::string_view l) { logged.emplace_back(l); }, reg);
  EXPECT_TRUE(IsTagEnabled(TagDB));

  {
    trace::Task untagged(context::Background(), scope, "quiet", nullptr, reg);
    // Destroyed before its parent, in reverse order of declaration, so the root ends last.
    trace::Task child(untagged.Context(), scope, "child", nullptr, reg);
  }
  EXPECT_TRUE(Files(fs::path(Dir()) / "unfiltered", ".json").empty());

  {
    trace::Task root(context::Background(), scope, "root", nullptr, reg);
    { trace::Task plain(root.Context(), scope, "plain", nullptr, reg); }
    // Tags this span alone: root and plain start under unmarked contexts, which is why the
    // filtered file holds one span of the three.
    trace::Task db(Tag(root.Context(), TagDB), scope, "query", nullptr, reg);
    db.Done(errs::New("no rows"));
  }
  auto unfiltered = Files(fs::path(Dir()) / "unfiltered", ".json");
  auto filtered = Files(fs::path(Dir()) / "filtered", ".json");
  ASSERT_EQ(unfiltered.size(), 1u);
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(Files(fs::path(Dir()) / "unfiltered", ".svg").size(), 1u);
  EXPECT_EQ(Files(fs::path(Dir()) / "filtered", ".svg").size(), 1u);
  EXPECT_TRUE(unfiltered[0].filename().string().starts_with("pkg.root-")) << unfiltered[0];
  auto all = ReadJSON(unfiltered[0]);
  ASSERT_EQ(all.size(), 3u) << all.dump();
  EXPECT_EQ(all[0]["func"], "pkg.root");
  auto only = ReadJSON(filtered[0]);
  ASSERT_EQ(only.size(), 1u) << only.dump();
  EXPECT_EQ(only[0]["func"], "pkg.query");
  EXPECT_EQ(only[0]["error"], "no rows");
  EXPECT_TRUE(logged.empty());

  stop();
  EXPECT_FALSE(IsTagEnabled(TagDB));
  {
    trace::Task root(context::Background(), scope, "late", nullptr, reg);
    trace::Task db(Tag(root.Context(), TagDB), scope, "query", nullptr, reg);
  }
  // Still the one file of the earlier trace, though the late one was tagged too.
  EXPECT_EQ(Files(fs::path(Dir()) / "unfiltered", ".json").size(), 1u);
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace traces
