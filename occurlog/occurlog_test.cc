/*
 * Checks event delivery, package naming and tag copying, with a destination that stores what it is
 * given on the emitting thread.
 */
#include "occurlog/occurlog.h"

#include <gtest/gtest.h>

namespace occurlog {
namespace {

// Needs no lock, since Emit calls Submit directly on the test's own thread.
struct Recorder : Destination {
  void Run(const context::Context&) override {}
  void Submit(const EventList& events) override { got.push_back(events); }
  std::vector<EventList> got;
};

TEST(Registry, EmitsToEveryDestinationInOrder) {
  Registry reg;
  reg.ScopeNamed({"nobody"}).Event("lost");  // no destination: nothing happens
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  reg.AddDestination(a);
  reg.AddDestination(b);
  pb::Tag t;
  t.Key = "k";
  t.Value = pb::Tag_Int64{5};
  std::vector<pb::Tag> tags;
  // The tag is moved in, because an initializer list would have to copy it and a tag may own its
  // timestamp through a unique_ptr.
  tags.push_back(std::move(t));
  reg.ScopeNamed({"init", "sub"}).Event("init", std::move(tags));
  ASSERT_EQ(a->got.size(), 1u);
  ASSERT_EQ(b->got.size(), 1u);
  EXPECT_EQ(a->got[0][0].get(), b->got[0][0].get());  // shared, not copied
  const Event& ev = *a->got[0][0];
  EXPECT_EQ(ev.Name, "init");
  EXPECT_EQ(ev.Scope, (std::vector<std::string>{"init", "sub"}));
  EXPECT_FALSE(ev.Timestamp.IsZero());
  EXPECT_EQ(ev.Tags[0].Key, "k");
}

TEST(CallerPackage, FromSourceFile) {
  // The default argument is evaluated at the call, so the location is this test file. Its
  // directory sits at the top of the tree, hence the leading slash.
  EXPECT_EQ(CallerPackage(), "/occurlog");
  EXPECT_EQ(Package().Name(), std::vector<std::string>{"/occurlog"});
}

TEST(CopyTag, DeepCopiesTimestamps) {
  pb::Tag t;
  t.Key = "ts";
  pb::Tag_Timestamp v;
  v.Timestamp = std::make_unique<pb::Timestamp>(pb::Timestamp{12, 34});
  t.Value = std::move(v);
  pb::Tag c = CopyTag(t);
  auto& got = std::get<pb::Tag_Timestamp>(c.Value);
  ASSERT_TRUE(got.Timestamp);
  // Different addresses show that the timestamp was cloned and not shared.
  EXPECT_NE(got.Timestamp.get(), std::get<pb::Tag_Timestamp>(t.Value).Timestamp.get());
  EXPECT_EQ(got.Timestamp->Seconds, 12);
}

}  // namespace
}  // namespace occurlog
