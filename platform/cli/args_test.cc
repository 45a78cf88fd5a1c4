/*
 * Runs small command trees through Command::Execute, with temporary files as the output and error
 * streams, and checks the returned error, the printed text and whether the action ran.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/cli/cli.h"

namespace cli {
namespace {

// The flush and rewind are needed before a stream that was just written may be read. Reading
// starts at the beginning, so a second call would return earlier text again.
std::string Capture(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(Args, ChecksRunBeforeTheCommand) {
  struct Case {
    PositionalArgs check;
    std::vector<std::string> args;
    std::string err;
  };
  // An empty err means the arguments are accepted; it also decides below whether the action must
  // have run.
  const std::vector<Case> cases = {
      {MaximumNArgs(1), {"a"}, ""},
      {MaximumNArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
      {ExactArgs(1), {}, "accepts 1 arg(s), received 0"},
      {RangeArgs(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {RangeArgs(1, 2), {"a", "b"}, ""},
  };
  for (const auto& c : cases) {
    Command root("tool");
    root.SetSilenceUsage(true);
    // The tree owns the subcommand; sub only borrows it and is valid as long as root.
    auto* sub = root.AddCommand(std::make_unique<Command>("sub"));
    sub->SetArgs(c.check);
    bool ran = false;
    sub->SetRunE([&](Command&, const std::vector<std::string>&) {
      ran = true;
      return errs::Error();
    });
    // The arguments start at the subcommand name, without the program name.
    std::vector<std::string> argv{"sub"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    errs::Error e = root.Execute(argv, out, err);
    EXPECT_EQ(e ? e.Text() : "", c.err);
    EXPECT_EQ(ran, c.err.empty());
    // Silenced usage: only the error line.
    EXPECT_EQ(Capture(err), c.err.empty() ? "" : "Error: " + c.err + "\n");
    std::fclose(out);
    std::fclose(err);
  }
}

TEST(Args, UnknownCommandOfARootWithoutAction) {
  Command root("tool");
  root.AddCommand(std::make_unique<Command>("sub"))->SetRunE([](Command&, const std::vector<std::string>&) {
    return errs::Error();
  });
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  errs::Error e = root.Execute({"nosuch"}, out, err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "unknown command \"nosuch\" for \"tool\"");
  EXPECT_EQ(Capture(err), "Error: unknown command \"nosuch\" for \"tool\"\nRun 'tool --help' for usage.\n");
  // Checked before the next Execute, which shares both files.
  EXPECT_EQ(Capture(out), "");
  // No command at all: the help text, and success.
  EXPECT_FALSE(root.Execute({}, out, err));
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace cli
