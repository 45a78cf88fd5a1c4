#include "platform/errs/errs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/errs/stack.h"

namespace errs {
namespace {

const Class kNodeID("node ID");
const Class kOther("other");
const Class kUnnamed("");

TEST(Class, TextForms) {
  EXPECT_EQ(kNodeID.New("bad length").Text(), "node ID: bad length");
  EXPECT_EQ(kNodeID.New("").Text(), "node ID");
  EXPECT_EQ(kUnnamed.New("plain").Text(), "plain");
  EXPECT_EQ(kNodeID.Newf("{} bytes", 3).Text(), "node ID: 3 bytes");
}

TEST(Class, WrapKeepsCauseAndIsIdempotent) {
  Error inner = kOther.New("disk full");
  Error wrapped = kNodeID.Wrap(inner);
  EXPECT_EQ(wrapped.Text(), "node ID: other: disk full");
  EXPECT_TRUE(kNodeID.Has(wrapped));
  EXPECT_TRUE(kOther.Has(wrapped));
  EXPECT_TRUE(Is(wrapped, inner));
  EXPECT_TRUE(kNodeID.Wrap(wrapped).SameAs(wrapped));
  EXPECT_FALSE(kNodeID.Wrap(Error()));
  EXPECT_FALSE(kOther.Has(kNodeID.New("x")));
}

TEST(Wrap, ContextAndCause) {
  Error cause = Eof();
  Error e = Wrap("failed to read", cause);
  EXPECT_EQ(e.Text(), "failed to read: EOF");
  EXPECT_TRUE(Is(e, Eof()));
  EXPECT_FALSE(Wrap("nothing", Error()));
  EXPECT_EQ(Wrapf(cause, "reading {}", "x").Text(), "reading x: EOF");
}

TEST(Combine, DropsEmptiesAndJoins) {
  EXPECT_FALSE(Combine({Error(), Error()}));
  Error a = New("a");
  EXPECT_TRUE(Combine({Error(), a}).SameAs(a));
  Error b = kOther.New("b");
  Error group = Combine({a, Error(), b});
  EXPECT_EQ(group.Text(), "a; other: b");
  EXPECT_TRUE(Is(group, a));
  EXPECT_TRUE(kOther.Has(group));
  EXPECT_EQ(group.Joined().size(), 2u);
}

TEST(Code, FoundThroughWrapsAndGroups) {
  EXPECT_FALSE(FindCode(New("x")).has_value());
  Error coded = WithCode(New("denied"), 7);
  EXPECT_EQ(coded.Text(), "denied");
  EXPECT_EQ(FindCode(kNodeID.Wrap(coded)), 7u);
  EXPECT_EQ(FindCode(Combine({New("a"), coded})), 7u);
  EXPECT_EQ(FindCode(WithCode(coded, 9)), 9u);
  EXPECT_FALSE(WithCode(Error(), 3));
}

int g_made_line = 0;

[[gnu::noinline]] Error MakeClassError() {
  g_made_line = __LINE__ + 1;
  Error e = kNodeID.New("broken");
  return e;
}

// The frames of a detailed form, after its first line.
std::vector<std::string> FrameLines(const std::string& d) {
  std::vector<std::string> lines;
  size_t pos = d.find('\n');
  while (pos != std::string::npos) {
    size_t next = d.find('\n', pos + 1);
    lines.push_back(d.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    pos = next;
  }
  return lines;
}

// A class error prints its text and the stack where it was made, one "\t<function>:<line>" per
// frame, innermost first; any other error prints its text alone.
TEST(Detailed, StackOnlyForNamedClassErrors) {
  Error made = MakeClassError();
  std::string d = made.Detailed();
  ASSERT_TRUE(d.starts_with("node ID: broken\n\t")) << d;
  auto frames = FrameLines(d);
  ASSERT_GE(frames.size(), 2u) << d;
  EXPECT_EQ(frames[0], fmt::format("\terrs::(anonymous namespace)::MakeClassError:{}", g_made_line)) << d;
  for (const auto& f : frames) {
    EXPECT_TRUE(f.starts_with("\t")) << f;
    size_t colon = f.rfind(':');
    ASSERT_NE(colon, std::string::npos) << f;
    EXPECT_EQ(f.find_first_not_of("0123456789", colon + 1), std::string::npos) << f;
    EXPECT_EQ(f.find("0x"), std::string::npos) << f;  // no raw addresses
    EXPECT_EQ(f.find('('), f.find("(anonymous namespace)")) << f;  // no parameter lists
  }
  EXPECT_TRUE(frames.back().starts_with("\tmain:")) << d;  // nothing outside main
  EXPECT_TRUE(WithCode(made, 7).Detailed().starts_with("node ID: broken\n\terrs::")) << WithCode(made, 7).Detailed();

  struct Case {
    std::string name;
    Error err;
    std::string want;
  } text_only[] = {
      {"plain", New("plain"), "plain"},
      {"wrapper of a class error", Wrap("loading", made), "loading: node ID: broken"},
      {"cause wrapper", WithCause("outer", made), "outer"},
      {"unnamed class", kUnnamed.New("quiet"), "quiet"},
      {"group", Combine({made, New("b")}), "node ID: broken; b"},
      {"none", Error(), "<nil>"},
  };
  for (const auto& tc : text_only) EXPECT_EQ(tc.err.Detailed(), tc.want) << tc.name;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a process whose address-space limit leaves room for its own file's size, not three times
// it: exits 0 when the detailed form has its text and frames named by the dynamic linker.
[[noreturn]] void DetailedUnderLimit() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  rlimit lim{};
  struct stat exe {};
  if (stat("/proc/self/exe", &exe) != 0) std::_Exit(2);
  lim.rlim_cur = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + static_cast<uint64_t>(exe.st_size);
  lim.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
  std::string d = MakeClassError().Detailed();
  bool ok = d.starts_with("node ID: broken\n\t") && d.find("platform_errs_test+0x") != std::string::npos;
  if (!ok) std::fprintf(stderr, "%s\n", d.c_str());
  std::_Exit(ok ? 0 : 1);
}
#endif

// Under an address-space limit without room for the debug information, a stack still prints,
// its frames named by the dynamic linker; the process does not spend its headroom on it.
TEST(DetailedDeathTest, WithoutRoomForDebugInfo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not run under an address-space limit";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no symbolizer made yet
  EXPECT_EXIT(DetailedUnderLimit(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(Stack, FunctionNames) {
  struct Case {
    std::string demangled, want;
  } cases[] = {
      {"main", "main"},
      {"ns::f(int)", "ns::f"},
      {"ns::C::m(std::vector<int, std::allocator<int> > const&) const", "ns::C::m"},
      {"ns::(anonymous namespace)::g()", "ns::(anonymous namespace)::g"},
      {"ns::h()::{lambda(int)#1}::operator()(int) const", "ns::h()::{lambda(int)#1}::operator()"},
      {"void ns::t<int>(int (*)(char))", "ns::t<int>"},
      {"bool testing::internal::H<testing::Test, bool>(testing::Test*, bool (testing::Test::*)(), char const*)",
       "testing::internal::H<testing::Test, bool>"},
      {"ns::operator new(unsigned long)", "ns::operator new"},
      {"ns::r() &&", "ns::r"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FunctionName(tc.demangled), tc.want) << tc.demangled;
}

TEST(Format, PrintsTextOrNil) {
  EXPECT_EQ(fmt::format("{}", New("boom")), "boom");
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

TEST(Code, OwnCodeAndName) {
  Error plain = New("x");
  EXPECT_FALSE(plain.OwnCode().has_value());
  EXPECT_EQ(plain.CodeName(), "");
  Error coded = WithCode(plain, 7);
  EXPECT_EQ(coded.OwnCode(), 7u);
  // A wrapper does not own its cause's code, though FindCode still finds it.
  Error wrapped = Wrap("ctx", coded);
  EXPECT_FALSE(wrapped.OwnCode().has_value());
  EXPECT_EQ(FindCode(wrapped), 7u);
  Error named = WithNamedCode(plain, 5, "NotFound");
  EXPECT_EQ(named.OwnCode(), 5u);
  EXPECT_EQ(named.CodeName(), "NotFound");
  EXPECT_EQ(named.Text(), "x");
  EXPECT_TRUE(named.Cause().SameAs(plain));
  EXPECT_FALSE(WithNamedCode(Error(), 5, "n"));
}

}  // namespace
}  // namespace errs
