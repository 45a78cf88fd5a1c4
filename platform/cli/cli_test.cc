/*
 * Checks number and list parsing, then runs whole argument lists through a small two-level command
 * tree. The tree binds its flags to its own fields and its handlers record what ran, so a test
 * reads the outcome from those fields. An Error tests true when it holds a failure, so
 * EXPECT_FALSE around Execute means success.
 */
#include "platform/cli/cli.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(Parse, Integers) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {{"0x10", 16}, {"010", 8}, {"0o17", 15}, {"0b101", 5}, {"-12", -12}, {"0", 0}, {"+7", 7}, {"0x_1_0", 16}};
  for (auto& c : cases) {
    auto v = ParseInt(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(*v, c.want) << c.in;
  }
  // Each fails for its own reason: no digits, an octal 8, an underscore in a decimal, letters, one
  // past INT64_MAX, and a prefix without digits.
  for (const char* bad : {"", "08", "1_0", "abc", "9223372036854775808", "0x"}) EXPECT_FALSE(ParseInt(bad)) << bad;
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseUint("-1"));
  EXPECT_EQ(SplitList("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitList("").empty());
}

// The flags and handlers point into this object, so it must stay where it was built while its
// commands are used.
struct Tree {
  Command root{"prog", "a program"};
  Command* sub = nullptr;
  std::string s;
  bool b = false;
  int n = 0;
  std::vector<std::string> list;
  std::vector<std::string> got_args;
  std::string ran;

  Tree() {
    // Persistent, so "sub" accepts --name as well, while --verbose below is local to the root.
    root.PersistentFlags().StringVar(&s, "name", "def", "a name");
    root.Flags().BoolVar(&b, "verbose", false, "talk");
    root.SetRunE([this](Command&, const std::vector<std::string>& a) {
      ran = "root";
      got_args = a;
      return errs::Error();
    });
    auto c = std::make_unique<Command>("sub", "a sub-command");
    c->Flags().IntVar(&n, "count", 3, "how many");
    c->Flags().StringSliceVar(&list, "items", {"x"}, "items");
    c->SetRunE([this](Command&, const std::vector<std::string>& a) {
      ran = "sub";
      got_args = a;
      // Any positional argument makes the handler fail, which lets a test see a handler's own
      // error come back from Execute.
      return a.empty() ? errs::Error() : errs::New("boom");
    });
    sub = root.AddCommand(std::move(c));
  }
};

TEST(Command, ParsesFlagsAndFindsCommands) {
  Tree t;
  std::FILE* null = std::fopen("/dev/null", "w");
  // The word x must be taken as the value of --name and not as a command. The two --items drop the
  // default {x} and build up a, b, c.
  EXPECT_FALSE(t.root.Execute({"--name", "x", "sub", "--count=5", "--items", "a,b", "--items=c"}, null, null));
  EXPECT_EQ(t.ran, "sub");
  EXPECT_EQ(t.s, "x");
  EXPECT_EQ(t.n, 5);
  EXPECT_EQ(t.list, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(t.sub->LookupFlag("count")->changed);
  EXPECT_EQ(t.sub->LookupFlag("count")->def_value, "3");

  Tree t2;
  EXPECT_FALSE(t2.root.Execute({"--verbose"}, null, null));
  EXPECT_EQ(t2.ran, "root");
  EXPECT_TRUE(t2.b);
  std::fclose(null);
}

TEST(Command, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"sub", "--count"}, "flag needs an argument: --count"},
      {{"sub", "--count", "x"}, "invalid argument \"x\" for \"--count\" flag: parsing \"x\": invalid syntax"},
      {{"sub", "--verbose"}, "unknown flag: --verbose"},  // a local flag of the root
      {{"bogus"}, "unknown command \"bogus\" for \"prog\""},
      {{"sub", "arg"}, "boom"},
  };
  for (auto& c : cases) {
    Tree t;
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* err = open_memstream(&buf, &len);
    std::FILE* null = std::fopen("/dev/null", "w");
    auto e = t.root.Execute(c.args, null, err);
    // open_memstream sets the buffer and length on flush or close, so the stream is closed before
    // they are read. The buffer is the caller's to free.
    std::fclose(err);
    std::fclose(null);
    ASSERT_TRUE(e) << c.err;
    EXPECT_EQ(e.Text(), c.err);
    std::string out(buf, len);
    free(buf);
    EXPECT_TRUE(out.starts_with("Error: " + c.err + "\n")) << out;
    if (c.args[0] == "bogus") {
      EXPECT_TRUE(out.ends_with("Run 'prog --help' for usage.\n")) << out;
    }
  }
}

TEST(Command, JoinsProcessWideFlags) {
  std::string global, shadow;
  CommandLine().StringVar(&global, "cli-test-global", "g", "process-wide");
  CommandLine().StringVar(&shadow, "name", "zzz", "shadowed by the root's own flag");
  Tree t;
  std::FILE* null = std::fopen("/dev/null", "w");
  EXPECT_FALSE(t.root.Execute({"sub", "--cli-test-global=v", "--name=n"}, null, null));
  std::fclose(null);
  // The root already has a "name", so the process-wide one is not joined: n goes to the tree's
  // field and shadow keeps its default.
  EXPECT_EQ(global, "v");
  EXPECT_EQ(t.s, "n");
  EXPECT_EQ(shadow, "zzz");
}

TEST(Command, Usage) {
  Tree t;
  std::string u = t.root.UsageString();
  // The 9 spaces come from the 11-column minimum for names plus one.
  EXPECT_NE(u.find("  sub         a sub-command\n"), std::string::npos) << u;
  EXPECT_NE(u.find("--name string"), std::string::npos) << u;
  EXPECT_NE(u.find("(default \"def\")"), std::string::npos) << u;
  ASSERT_FALSE(t.root.PersistentFlags().MarkHidden("name"));
  EXPECT_EQ(t.root.UsageString().find("--name"), std::string::npos);
}

}  // namespace
}  // namespace cli
