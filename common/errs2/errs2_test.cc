/*
 * Checks the cancellation tests against bare, wrapped, joined and status-coded errors, and then
 * against a chain longer than the walk's visit budget.
 */
#include "common/errs2/errs2.h"

#include <gtest/gtest.h>

#include "common/rpc/rpcstatus/rpcstatus.h"
#include "platform/context/context.h"
#include "vrel/vrelerr/vrelerr.h"

namespace errs2 {
namespace {

TEST(Errs2, IsCanceled) {
  struct Case {
    const char* name;
    errs::Error err;
    bool want;
  };
  const Case cases[] = {
      {"none", errs::Error(), false},
      {"plain", errs::New("x"), false},
      {"context canceled", context::Canceled(), true},
      {"wrapped", errs::Wrap("a", errs::Wrap("b", context::Canceled())), true},
      {"group member", errs::Combine({errs::New("a"), errs::Wrap("b", context::Canceled())}), true},
      {"nested group", errs::Combine({errs::New("a"), errs::Wrap("g", errs::Combine({errs::New("c"), context::Canceled()}))}), true},
      {"named status", rpcstatus::NamedError("", rpcstatus::Canceled, "stop"), true},
      {"code on a group member", errs::Combine({errs::New("a"), vrelerr::WithCode(errs::New("b"), rpcstatus::Canceled)}), true},
      {"deadline", errs::Wrap("op", context::DeadlineExceeded()), false},
      {"other code", vrelerr::WithCode(errs::New("b"), rpcstatus::NotFound), false},
  };
  // The case name is streamed into the expectation, so a failure says which row broke.
  for (const Case& c : cases) {
    EXPECT_EQ(IsCanceled(c.err), c.want) << c.name;
  }
}

TEST(Errs2, IgnoreCanceled) {
  EXPECT_FALSE(IgnoreCanceled(errs::Combine({errs::New("a"), context::Canceled()})));
  EXPECT_FALSE(IgnoreCanceled(rpcstatus::NamedError("n", rpcstatus::Canceled, "")));
  errs::Error deadline = errs::Wrap("op", context::DeadlineExceeded());
  // SameAs, not a comparison of texts, shows that the caller gets the very error it passed in.
  EXPECT_TRUE(IgnoreCanceled(deadline).SameAs(deadline));
  EXPECT_FALSE(IgnoreCanceled(errs::Error()));
}

TEST(Errs2, DeepChainEnds) {
  // 5000 wraps far exceed the walk's 1000 visits. The base error is no cancellation either, so
  // false is the right answer at any budget; what the test adds is that a long chain still
  // returns.
  errs::Error err = errs::New("base");
  for (int i = 0; i < 5000; i++) err = errs::Wrap("w", err);
  EXPECT_FALSE(IsCanceled(err));
}

}  // namespace
}  // namespace errs2
