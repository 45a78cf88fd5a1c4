/*
 * Checks which metadata the two annotating functions add to a background context, and when they
 * add none. Each case builds a context, passes it through the function and compares the resulting
 * metadata map.
 */
#include "common/rpc/wrappers.h"

#include <gtest/gtest.h>

#include "common/experiment/experiment.h"
#include "common/rpc/rpctracing/rpctracing.h"
#include "vrel/vrelmetadata/metadata.h"

namespace rpc {
namespace {

// Turns absent metadata into an empty map, so that "nothing added" can be tested with empty().
vrelmetadata::Metadata MD(const context::Context& ctx) {
  const auto* md = vrelmetadata::Get(ctx);
  return md ? *md : vrelmetadata::Metadata{};
}

TEST(Wrappers, ExperimentMetadata) {
  EXPECT_TRUE(MD(ExperimentMetadata(context::Background())).empty());
  EXPECT_EQ(MD(ExperimentMetadata(experiment::With(context::Background(), "ab"))),
            (vrelmetadata::Metadata{{"experiment", "ab"}}));
  // An empty name is still sent.
  EXPECT_EQ(MD(ExperimentMetadata(experiment::With(context::Background(), ""))),
            (vrelmetadata::Metadata{{"experiment", ""}}));
}

TEST(Wrappers, TracingMetadata) {
  auto span = [](std::optional<bool> sampled, std::optional<std::string> host) {
    // Negative ids show that they are sent as signed decimal text, "-42" and "-9".
    auto trace = std::make_shared<rpctracing::Trace>(-42);
    if (sampled) trace->Set("sampled", *sampled);
    if (host) trace->Set("trace-host", *host);
    rpctracing::Span s;
    s.trace = trace;
    s.parent = 7;  // the caller's span: never forwarded
    s.id = -9;
    return rpctracing::WithSpan(context::Background(), s);
  };
  EXPECT_TRUE(MD(TracingMetadata(context::Background())).empty());
  // An explicit false and a missing value both suppress everything, the host included.
  EXPECT_TRUE(MD(TracingMetadata(span(false, "h"))).empty());
  EXPECT_TRUE(MD(TracingMetadata(span(std::nullopt, "h"))).empty());
  EXPECT_EQ(MD(TracingMetadata(span(true, std::nullopt))),
            (vrelmetadata::Metadata{{"parent-id", "-9"}, {"sampled", "true"}, {"trace-id", "-42"}}));
  // The three identity entries plus the host make four.
  EXPECT_EQ(MD(TracingMetadata(span(true, "host1"))).size(), 4u);
  EXPECT_EQ(MD(TracingMetadata(span(true, "host1"))).at("trace-host"), "host1");
}

}  // namespace
}  // namespace rpc
