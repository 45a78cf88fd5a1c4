/*
 * Binds small sample records to flag sets and checks the keys, defaults and errors that result.
 * Config gathers the accepted kinds of field, while OnlyTest and the Bad records each hold a
 * declaration that a bind refuses in at least one mode. Binding writes defaults straight into the
 * record, so many checks read its members after TryBind, and others look flags up by key. The
 * early-lookup test works from the argument list given to SetArgs, which the whole process shares
 * and which must be set before the calls that scan it.
 */
#include "common/cfgstruct/cfgstruct.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/version/version.h"

namespace cfgstruct {
namespace {

// A flag value type that does not derive from cli::Value, like a byte size.
struct Size {
  uint64_t bytes = 0;
  // Accepts two exact spellings and leaves bytes unchanged for anything else, returning an error
  // that names the text. "2GiB" gives 2 << 30 = 2147483648.
  errs::Error Set(std::string_view s) {
    if (s == "2GiB") {
      bytes = 2ull << 30;
      return {};
    }
    if (s == "1KiB") {
      bytes = 1024;
      return {};
    }
    return errs::Newf("bad size {}", s);
  }
  // Gives plain decimal bytes, which Set does not accept back.
  std::string String() const { return std::to_string(bytes); }
  std::string Type() const { return "memory.Size"; }
};

struct Ext {
  bool Revocation = false;
  void Describe(Fields& f) { f.Field("Revocation", Revocation, {.help = "revocation", .def = "true"}); }
};

struct TLSConfig {
  std::string RevocationDBURL;
  std::string PeerCAWhitelistPath;
  bool UsePeerCAWhitelist = false;
  Ext Extensions;
  void Describe(Fields& f) {
    f.Field("RevocationDBURL", RevocationDBURL, {.help = "url", .def = "bolt://$CONFDIR/revocations.db"});
    f.Field("PeerCAWhitelistPath", PeerCAWhitelistPath, {.help = "path"});
    // There is no plain default, so the mode decides: true for release, while the bind test
    // expects false in both dev and test mode.
    f.Field("UsePeerCAWhitelist", UsePeerCAWhitelist,
            {.help = "use", .release_default = "true", .dev_default = "false"});
    f.Field("Extensions", Extensions);
  }
};

struct Common {
  int64_t Count = 0;
  void Describe(Fields& f) { f.Field("Count", Count, {.help = "count", .def = "0x10"}); }
};

struct Elem {
  std::string Name;
  void Describe(Fields& f) { f.Field("Name", Name, {.def = "n"}); }
};

struct Config {
  std::string ListenAddress;
  int Oct = 0;
  timeutil::Duration RetryAfter{};
  std::vector<std::string> List, Brackets;
  double Ratio = 0;
  Size InitAlloc;
  TLSConfig TLS;
  Common C;
  // The index in an element's key is padded to the number of digits in the array's size: size 10
  // gives ten.00 to ten.09, size 7 gives seven.0 to seven.6.
  std::array<Elem, 10> Ten;
  std::array<Elem, 7> Seven;
  bool DisableTCP = false;
  std::string Ignored;
  std::string Setup;
  std::string Hidden;
  std::string Top;
  void Describe(Fields& f) {
    f.Field("ListenAddress", ListenAddress,
            {.help = "address to listen on", .def = ":15781", .test_default = "$HOST:0"});
    // The leading 0 makes this octal, so the field becomes 8.
    f.Field("Oct", Oct, {.def = "010"});
    f.Field("RetryAfter", RetryAfter, {.help = "retry", .def = "1h"});
    // Split at commas with empty parts kept, giving three items: "a", "" and "b".
    f.Field("List", List, {.def = "a,,b"});
    // Taken as one item, the text "[]", and not as an empty list.
    f.Field("Brackets", Brackets, {.def = "[]"});
    f.Field("Ratio", Ratio, {.def = "0.5"});
    f.Field("InitAlloc", InitAlloc, {.help = "alloc", .def = "2GiB"});
    f.Field("TLS", TLS);
    f.Embed(C);
    f.Field("Ten", Ten);
    f.Field("Seven", Seven);
    // Carries no default because a bind refuses an internal field that declares one.
    f.Field("DisableTCP", DisableTCP, {.internal = true});
    f.Field("Ignored", Ignored, {.noflag = true});
    // Becomes a flag when the options include SetupCommand and is left out otherwise.
    f.Field("Setup", Setup, {.def = "s", .setup = true});
    f.Field("Hidden", Hidden, {.hidden = true});
    f.Field("Top", Top, {.noprefix = true});
  }
};

// A capital opens a new word after a lower-case letter, or at the end of a run of capitals when a
// lower-case letter follows, so "PeerCAWhitelistPath" splits before the W. Adjacent acronyms stay
// joined, as in "dburl", and neither a digit nor the capital after it opens a word, as in
// "addr2go".
TEST(KeyName, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"ListenAddress", "listen-address"},
               {"MaxMemPerPlacement", "max-mem-per-placement"},
               {"TLS", "tls"},
               {"PeerCAWhitelistPath", "peer-ca-whitelist-path"},
               {"RevocationDBURL", "revocation-dburl"},
               {"PeerIDVersions", "peer-id-versions"},
               {"TCPFastOpenQueue", "tcp-fast-open-queue"},
               {"A", "a"},
               {"Snake_Case", "snake-case"},
               {"Addr2Go", "addr2go"}};
  for (auto& c : cases) EXPECT_EQ(KeyName(c.in), c.out) << c.in;
}

TEST(Bind, KeysDefaultsAndModes) {
  for (auto mode : {"release", "dev", "test"}) {
    SCOPED_TRACE(mode);
    Config cfg;
    FlagSet flags;
    BindOption m = std::string(mode) == "release" ? UseReleaseDefaults()
                   : std::string(mode) == "dev"   ? UseDevDefaults()
                                                  : UseTestDefaults();
    auto b = TryBind(flags, cfg, {m, ConfDir("/etc//quarn/./x/")});
    ASSERT_TRUE(b) << b.error().Text();
    // No option here supplies HOST, so the test default "$HOST:0" shrinks to ":0".
    EXPECT_EQ(cfg.ListenAddress, std::string(mode) == "test" ? ":0" : ":15781");
    EXPECT_EQ(cfg.TLS.UsePeerCAWhitelist, std::string(mode) == "release");
    // The directory is cleaned to "/etc/quarn/x" before it replaces $CONFDIR, and its own leading
    // slash is the third one after "bolt:".
    EXPECT_EQ(cfg.TLS.RevocationDBURL, "bolt:///etc/quarn/x/revocations.db");
    EXPECT_TRUE(cfg.TLS.Extensions.Revocation);
    EXPECT_EQ(cfg.Oct, 8);
    EXPECT_EQ(cfg.C.Count, 16);
    EXPECT_EQ(cfg.RetryAfter, timeutil::kHour);
    EXPECT_EQ(cfg.List, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(cfg.Brackets, (std::vector<std::string>{"[]"}));
    EXPECT_EQ(cfg.Ratio, 0.5);
    EXPECT_EQ(cfg.InitAlloc.bytes, 2ull << 30);
    for (const char* key : {"listen-address", "tls.revocation-dburl", "tls.peer-ca-whitelist-path",
                            "tls.extensions.revocation", "count", "ten.00.name", "ten.09.name", "seven.0.name",
                            "seven.6.name", "init-alloc", "top"}) {
      EXPECT_NE(flags.Lookup(key), nullptr) << key;
    }
    // These stay absent for different reasons: internal, noflag, a setup field without
    // SetupCommand, an unpadded index, and an embedded record that adds no prefix.
    for (const char* key : {"disable-tcp", "ignored", "setup", "ten.0.name", "c.count"}) {
      EXPECT_EQ(flags.Lookup(key), nullptr) << key;
    }
    EXPECT_TRUE(flags.Lookup("hidden")->hidden);
    EXPECT_EQ(flags.Lookup("hidden")->annotations.at("hidden"), std::vector<std::string>{"true"});
    EXPECT_EQ(flags.Lookup("init-alloc")->usage, "alloc");
    // The binding finds fields by key for decoding.
    ASSERT_NE(b->Find("tls.peer-ca-whitelist-path"), nullptr);
    // An error tests true when it holds a failure, so EXPECT_FALSE here means that Set succeeded.
    EXPECT_FALSE(b->Find("tls.peer-ca-whitelist-path")->Set("/x"));
    EXPECT_EQ(cfg.TLS.PeerCAWhitelistPath, "/x");
  }
}

TEST(Bind, PrefixAndSetup) {
  Config cfg;
  FlagSet flags;
  auto b = TryBind(flags, cfg, {UseDevDefaults(), Prefix("debug."), SetupCommand()});
  ASSERT_TRUE(b);
  EXPECT_NE(flags.Lookup("debug.listen-address"), nullptr);
  EXPECT_NE(flags.Lookup("top"), nullptr);  // noprefix
  ASSERT_NE(flags.Lookup("debug.setup"), nullptr);
  EXPECT_EQ(flags.Lookup("debug.setup")->annotations.at("setup"), std::vector<std::string>{"true"});
}

// Refused even though the default equals the member's initial value.
struct BadInternal {
  bool DisableTCP = false;
  void Describe(Fields& f) { f.Field("DisableTCP", DisableTCP, {.def = "false", .internal = true}); }
};
// An int needs a default, since a missing one is treated as empty text and does not parse. A
// string may go without, as Hidden does in Config.
struct BadDefault {
  int N = 0;
  void Describe(Fields& f) { f.Field("N", N, {.help = "n"}); }
};
struct OnlyTest {
  std::string S;
  void Describe(Fields& f) { f.Field("S", S, {.test_default = "x"}); }
};
struct BadName {
  std::string S;
  void Describe(Fields& f) { f.Field("S", S, {.flagname = "Bad"}); }
};
struct BadSource {
  std::string S;
  void Describe(Fields& f) { f.Field("S", S, {.source = "file"}); }
};
struct BadValue {
  Size Z;
  void Describe(Fields& f) { f.Field("Z", Z, {.def = "$CONFDIR"}); }
};

TEST(Bind, DeclarationErrors) {
  FlagSet f1, f2, f3, f4, f5, f6;
  BadInternal a;
  BadDefault b;
  OnlyTest c;
  BadName d;
  BadSource e;
  BadValue g;
  EXPECT_EQ(TryBind(f1, a, {UseReleaseDefaults()}).error().Text(),
            "unapplicable default value set for internal flag: disable-tcp");
  EXPECT_EQ(TryBind(f2, b, {UseReleaseDefaults()}).error().Text(), "invalid default value for n: \"\"");
  EXPECT_EQ(TryBind(f3, c, {UseReleaseDefaults()}).error().Text(),
            "\"releaseDefault\" missing but \"testDefault\" defined for s");
  // The same record binds in test mode, where its only default applies.
  EXPECT_TRUE(TryBind(f3, c, {UseTestDefaults()}));
  EXPECT_EQ(TryBind(f4, d, {}).error().Text(),
            "invalid flag name \"Bad\" for field S: must begin with a lowercase letter followed by zero or more "
            "lowercase letters, numbers, or hyphens");
  EXPECT_EQ(TryBind(f5, e, {}).error().Text(),
            "invalid source annotation \"file\" for s: must be one of [\"any\" \"flag\"]");
  // Variables are not expanded for flag values: the default is handed to Set as written.
  EXPECT_EQ(TryBind(f6, g, {ConfDir("/x")}).error().Text(),
            "invalid default value for z: \"$CONFDIR\", bad size $CONFDIR");
}

TEST(Early, FlagsAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
  } cases[] = {
      {{"prog", "--defaults=DEV"}, "dev"},
      {{"prog", "--defaults", "dev"}, "dev"},
      {{"prog", "-defaults=dev"}, ""},
      {{"prog", "--defaults"}, ""},
      {{"prog", "--x", "--defaults=test", "--defaults=dev"}, "test"},
  };
  // An empty mode in the table means that no usable flag is found and the build type decides. The
  // value is lower-cased, may follow as a separate argument, needs two dashes, and the first
  // occurrence wins.
  for (auto& c : cases) {
    SetArgs(c.args);
    std::string want = c.mode.empty() ? (version::Build().Release ? "release" : "dev") : c.mode;
    EXPECT_EQ(DefaultsType(), want);
    cli::Command cmd("prog");
    auto o = TryDefaultsFlag(cmd);
    ASSERT_TRUE(o);
    EXPECT_EQ(cmd.PersistentFlags().Lookup("defaults")->def_value, want);
    EXPECT_EQ(o->test.value_or(false), want == "test");
  }
  SetArgs({"prog", "--defaults=prod"});
  cli::Command cmd("prog");
  EXPECT_EQ(TryDefaultsFlag(cmd).error().Text(), "unsupported defaults value \"prod\"");

  setenv("CFGSTRUCT_TEST_HOME", "/home/u", 1);
  SetArgs({"prog", "--config-dir=$CFGSTRUCT_TEST_HOME/x/"});
  std::string dir;
  cli::Command c2("prog");
  SetupFlag(logger::Nop(), c2, &dir, "config-dir", "/default", "dir");
  // The early value reaches dir without any flag parsing and with its variable still unexpanded;
  // ConfDir's result below shows it expanded and without the trailing slash.
  EXPECT_EQ(dir, "$CFGSTRUCT_TEST_HOME/x/");
  EXPECT_EQ(c2.PersistentFlags().Lookup("config-dir")->annotations.at("setup"), std::vector<std::string>{"true"});
  Config cfg;
  FlagSet flags;
  ASSERT_TRUE(TryBind(flags, cfg, {ConfDir(dir)}));
  EXPECT_EQ(cfg.TLS.RevocationDBURL, "bolt:///home/u/x/revocations.db");

  SetArgs({"prog", "--config-dir="});
  std::string dir2;
  cli::Command c3("prog");
  SetupFlag(logger::Nop(), c3, &dir2, "config-dir", "/default", "dir");
  // An empty early value counts as not given, so the default stands.
  EXPECT_EQ(dir2, "/default");
  // Clears the shared argument list so that later tests do not see this case's flags.
  SetArgs({});
}

TEST(Paths, CleanAndExpand) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},        {"a//b/./c/", "a/b/c"}, {"/../a", "/a"}, {"a/../..", ".."},
               {"/a/b/../c", "/a/c"}, {"./", "."}};
  // ".." cannot climb above the root, so "/../a" becomes "/a", but a relative path keeps what it
  // cannot cancel: "a/../.." leaves "..".
  for (auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  auto lookup = [](std::string_view n) { return n == "A" ? std::string("1") : std::string(); };
  // Names are case-sensitive, so $B and $a both vanish and leave three slashes in a row, and a
  // lone "$" at the end is kept.
  EXPECT_EQ(Expand("$A/${A}/$B/$a/x$", lookup), "1/1///x$");
  // The colon ends the name, so HOST is looked up and ":0" remains.
  EXPECT_EQ(Expand("$HOST:0", lookup), ":0");
}

}  // namespace
}  // namespace cfgstruct
