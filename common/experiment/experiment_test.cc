/*
 * Runs the handler in front of a recording handler and checks what reaches it. Each table case
 * supplies a starting context, and the recorder reads the experiment name back through the stream
 * it was handed. The tests also check that the method name, the close call and the returned error
 * pass through the wrapper.
 */
#include "common/experiment/experiment.h"

#include <gtest/gtest.h>

#include <optional>

#include "testutil/vreltest/vreltest.h"

#include "vrel/vrelmetadata/metadata.h"

namespace experiment {
namespace {

using CtxStream = vreltest::ContextStream;

// Stands in for the next handler: it notes what it was given, closes the stream so the test can
// count closes on the real one, and returns a preset error.
class Recorder : public vrel::Handler {
 public:
  errs::Error HandleRPC(vrel::Stream& stream, std::string_view rpc) override {
    rpc_seen = std::string(rpc);
    seen = Get(stream.Context());
    (void)stream.Close();
    return result;
  }
  errs::Error result;
  std::string rpc_seen;
  std::optional<std::string> seen;
};

TEST(Handler, CopiesTheExperimentFromTheMetadata) {
  struct Case {
    const char* name;
    context::Context ctx;
    std::optional<std::string> want;
  };
  context::Context bg = context::Background();
  // A missing name and an empty name are different results: nullopt means no key was found, while
  // "" means the key was sent with an empty value.
  Case cases[] = {
      {"no metadata", bg, std::nullopt},
      {"metadata without the key", vrelmetadata::Add(bg, "trace-id", "1"), std::nullopt},
      {"named", vrelmetadata::Add(bg, "experiment", "ab"), "ab"},
      {"empty name", vrelmetadata::Add(bg, "experiment", ""), ""},
      // The metadata wins over a name the context already had.
      {"replaces", vrelmetadata::Add(With(bg, "old"), "experiment", "new"), "new"},
      {"keeps a name when none is sent", vrelmetadata::Add(With(bg, "old"), "trace-id", "1"), "old"},
  };
  for (auto& c : cases) {
    Recorder next;
    Handler h(next);
    CtxStream stream(c.ctx);
    EXPECT_FALSE(h.HandleRPC(stream, "/experiment.Test/M")) << c.name;
    EXPECT_EQ(next.rpc_seen, "/experiment.Test/M") << c.name;
    EXPECT_EQ(next.seen, c.want) << c.name;
    // The wrapped stream reaches the real one.
    EXPECT_EQ(stream.closes, 1) << c.name;
  }
}

TEST(Handler, ReturnsTheNextHandlersError) {
  Recorder next;
  next.result = errs::New("no such method");
  Handler h(next);
  CtxStream stream(vrelmetadata::Add(context::Background(), "experiment", "x"));
  errs::Error err = h.HandleRPC(stream, "/experiment.Test/M");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), next.result.Text());
}

}  // namespace
}  // namespace experiment
