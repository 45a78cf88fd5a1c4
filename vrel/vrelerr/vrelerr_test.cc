/*
 * Checks how a code is attached to an error and found again along its causes, including wrapped,
 * joined and over-long chains, and that attaching nothing leaves the error as it was.
 */
#include "vrel/vrelerr/vrelerr.h"

#include <gtest/gtest.h>

namespace vrelerr {
namespace {

const errs::Class kTest("test");

TEST(VrelErr, Code) {
  errs::Error coded = vrelerr::WithCode(errs::New("denied"), 7);
  struct Case {
    const char* name;
    errs::Error err;
    uint64_t want;
  };
  const Case cases[] = {
      {"none", errs::Error(), 0},
      {"plain", errs::New("x"), 0},
      {"direct", coded, 7},
      {"two wrappers", errs::Wrap("outer", errs::Wrap("inner", coded)), 7},
      {"class wrap", kTest.Wrap(coded), 7},
      {"outer code wins", vrelerr::WithCode(errs::Wrap("ctx", coded), 9), 9},
      // Joined members are not part of the chain this walk follows.
      {"joined", errs::Combine({errs::New("a"), coded}), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Code(c.err), c.want) << c.name;
  }
  EXPECT_EQ(errs::FindCode(coded), 7u);  // the code rides on the errs value itself
}

TEST(VrelErr, WithCodeZeroOrAbsent) {
  errs::Error plain = errs::New("x");
  EXPECT_TRUE(vrelerr::WithCode(plain, 0).SameAs(plain));
  errs::Error coded = vrelerr::WithCode(plain, 4);
  // Code 0 means no code to attach, so it does not erase the 4 already there.
  EXPECT_TRUE(vrelerr::WithCode(coded, 0).SameAs(coded));
  EXPECT_EQ(Code(vrelerr::WithCode(coded, 0)), 4u);
  EXPECT_FALSE(vrelerr::WithCode(errs::Error(), 5));
  EXPECT_EQ(coded.Text(), "x");
}

// Code looks at no more than 100 errors. With 150 wrappers the coded error lies beyond that, so
// the result is 0; with 98 it is the 99th one visited and is still found.
TEST(VrelErr, LongChainIsBounded) {
  errs::Error err = vrelerr::WithCode(errs::New("deep"), 3);
  for (int i = 0; i < 150; i++) err = errs::Wrap("w", err);
  EXPECT_EQ(Code(err), 0u);
  errs::Error shallow = vrelerr::WithCode(errs::New("deep"), 3);
  for (int i = 0; i < 98; i++) shallow = errs::Wrap("w", shallow);
  EXPECT_EQ(Code(shallow), 3u);
}

}  // namespace
}  // namespace vrelerr
