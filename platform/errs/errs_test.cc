#include "platform/errs/errs.h"

#include <gtest/gtest.h>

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

TEST(Detailed, CarriesTextAndStack) {
  Error e = Wrap("loading", kNodeID.New("broken"));
  std::string d = e.Detailed();
  EXPECT_EQ(d.rfind("loading: node ID: broken\n", 0), 0u) << d;
  EXPECT_EQ(Error().Detailed(), "<nil>");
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
