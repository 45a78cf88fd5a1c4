/*
 * Tests the logger from both ends: through a core that records plain lines of text, and through
 * console output caught in a memory stream. Child loggers carry names and fields down from their
 * parent, the core decides by level what passes, and each finished line is compared as a whole.
 */
#include "platform/logger/logger.h"

#include <gtest/gtest.h>

#include <mutex>

namespace logger {
namespace {

// Records what reaches the core, for assertions on names, levels and field order.
class RecordingCore : public Core {
 public:
  explicit RecordingCore(AtomicLevel level) : level_(std::move(level)) {}
  bool Enabled(Level level) const override { return level_.Enabled(level); }
  void Write(const Entry& entry, std::span<const Field> context, std::span<const Field> fields) override {
    std::string line = fmt::format("{} {} {}", LevelName(entry.level), entry.logger_name, entry.message);
    for (auto part : {context, fields})
      for (const Field& f : part) line += fmt::format(" {}={}", f.key, FieldText(f.value));
    lines.push_back(line);
  }
  std::vector<std::string> lines;

 private:
  AtomicLevel level_;
};

TEST(Logger, LevelsNamesAndFields) {
  AtomicLevel level(Level::Info);
  auto core = std::make_shared<RecordingCore>(level);
  Logger root(core);
  Logger child = root.Named("servers").Named("debug").With({String("addr", "127.0.0.1:1"), Int("n", -3)});
  root.Debug("hidden");
  child.Info("started", {Bool("ok", true), Err(errs::New("boom"))});
  // The core holds its own copy of level, and the next Debug is expected to pass, so copies must
  // share one setting.
  level.Set(Level::Debug);
  root.Debug("shown", {Uint("u", 7)});
  level.Set(Level::Error);
  child.Warn("hidden too");
  child.Fatal("last");
  // Three of the five calls pass: the first Debug falls below Info, and Warn falls below Error.
  ASSERT_EQ(core->lines.size(), 3u);
  EXPECT_EQ(core->lines[0], "info servers.debug started addr=127.0.0.1:1 n=-3 ok=true error=boom");
  // The root has no name, which leaves two spaces in a row.
  EXPECT_EQ(core->lines[1], "debug  shown u=7");
  EXPECT_EQ(core->lines[2], "fatal servers.debug last addr=127.0.0.1:1 n=-3");
}

TEST(Logger, NopWritesNothing) {
  Logger nop = Nop();
  EXPECT_FALSE(nop.Enabled(Level::Fatal));
  nop.Named("x").Error("nothing");
}

TEST(Logger, ParseLevel) {
  EXPECT_EQ(ParseLevel("DEBUG"), Level::Debug);
  EXPECT_EQ(ParseLevel("warn"), Level::Warn);
  EXPECT_EQ(ParseLevel("Warning"), Level::Warn);
  EXPECT_EQ(ParseLevel("fatal"), Level::Fatal);
  EXPECT_FALSE(ParseLevel("loud").has_value());
}

TEST(Logger, ConsoleLine) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = open_memstream(&buf, &len);
  Logger log = NewConsole(AtomicLevel(Level::Info), mem).Named("server");
  log.Info("listening", {String("address", ":15781"), Int("port", 15781)});
  log.Sync();
  // The stream must be closed before buf and len are read, and buf is then the caller's to free.
  std::fclose(mem);
  std::string out(buf, len);
  std::free(buf);
  auto tab = out.find('\t');
  ASSERT_NE(tab, std::string::npos);
  EXPECT_EQ(out.substr(tab), "\tINFO\tserver\tlistening\t{\"address\": \":15781\", \"port\": 15781}\n");
}

}  // namespace
}  // namespace logger
