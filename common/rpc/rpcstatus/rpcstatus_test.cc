/*
 * Checks the names of codes, the mapping from errors to codes, and the text, code, name and cause
 * of named status errors. The first two tests run through tables and print the failing row's code
 * or label. The last builds errors one by one, with and without a class error on the chain.
 */
#include "common/rpc/rpcstatus/rpcstatus.h"

#include <gtest/gtest.h>

#include "platform/context/context.h"
#include "vrel/vrelerr/vrelerr.h"

namespace rpcstatus {
namespace {

const errs::Class kTest("test");

TEST(StatusCode, Names) {
  // Rows sit on both sides of each table's edges (17 and 18, 9999 and 10000, 10036 and 10037); the
  // ones between catch entries shifted inside a table.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "Unknown"},
      {1, "OK"},
      {2, "Canceled"},
      {13, "Internal"},
      {17, "MethodNotAllowed"},
      {18, "StatusCode(18)"},
      {9999, "StatusCode(9999)"},
      {10000, "ObjectLockEndpointsDisabled"},
      {10012, "PlacementInvalidValue"},
      {10019, "BucketNotFound"},
      {10026, "TagsNotFound"},
      {10032, "ObjectMetadataMissing"},
      {10036, "MetadataTooLarge"},
      {10037, "StatusCode(10037)"},
  };
  for (auto [code, name] : cases) {
    EXPECT_EQ(String(static_cast<StatusCode>(code)), name) << code;
  }
  EXPECT_EQ(fmt::format("{}", NotFound), "NotFound");
}

TEST(StatusCode, CodeOfErrors) {
  errs::Error coded = vrelerr::WithCode(errs::New("denied"), PermissionDenied);
  struct Case {
    const char* name;
    errs::Error err;
    StatusCode want;
  };
  // An error without a code must give Unknown (0), not OK (1), so that a failure does not read as
  // success.
  const Case cases[] = {
      {"none", errs::Error(), OK},
      {"plain", errs::New("x"), Unknown},
      {"coded", errs::Wrap("ctx", coded), PermissionDenied},
      {"canceled", errs::Wrap("op", context::Canceled()), Canceled},
      // Cancellation wins even with another code in front of it on the chain.
      {"canceled behind code", vrelerr::WithCode(errs::Wrap("op", context::Canceled()), NotFound), Canceled},
      {"canceled in group", errs::Combine({errs::New("a"), context::Canceled()}), Canceled},
      {"deadline", errs::Wrap("op", context::DeadlineExceeded()), DeadlineExceeded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Code(c.err), c.want) << c.name;
  }
}

TEST(NamedErrors, TextCodeAndName) {
  errs::Error named = NamedError("x", NotFound, "missing thing");
  EXPECT_EQ(named.Text(), "missing thing");
  EXPECT_EQ(Code(named), NotFound);
  EXPECT_EQ(Name(named), std::make_pair(std::string_view("x"), true));
  // An empty name reports false, yet the code is still attached, as the next check shows.
  EXPECT_EQ(Name(Error(Internal, "boom")), std::make_pair(std::string_view(""), false));
  EXPECT_EQ(Code(Error(Internal, "boom")), Internal);
  EXPECT_FALSE(NamedWrap("x", NotFound, errs::Error()));

  // The text is the class error's own, without what outer plain wrappers added.
  errs::Error cls = kTest.New("inner");
  errs::Error wrapped = NamedWrap("n", Aborted, errs::Wrap("outer", cls));
  EXPECT_EQ(wrapped.Text(), "test: inner");
  EXPECT_TRUE(kTest.Has(wrapped));
  // The cause is cls itself, so the "outer" wrapper is gone from the chain and not just from the
  // text.
  EXPECT_TRUE(wrapped.Cause().SameAs(cls));
  EXPECT_EQ(Code(wrapped), Aborted);

  // Without a class error on the chain, the error is wrapped in an unnamed class.
  errs::Error plain = errs::New("plain text");
  errs::Error w2 = NamedWrap("", Unavailable, plain);
  EXPECT_EQ(w2.Text(), "plain text");
  EXPECT_TRUE(errs::Is(w2, plain));
  // A plain wrapper added later does not hide the code.
  EXPECT_EQ(Code(errs::Wrap("again", w2)), Unavailable);
}

}  // namespace
}  // namespace rpcstatus
