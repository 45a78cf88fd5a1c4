// Start-up registration of the job queue schema.
#include <gtest/gtest.h>
#include <zlib.h>

#include "minwire/registry.h"
#include "satellite/internalpb/workqueue.pb.h"

namespace internalpb {
namespace {

std::string Gunzip(minwire::Span gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

TEST(Registry, WorkqueueTypesAndFile) {
  auto [file, path] = RepairJob::Descriptor();
  EXPECT_EQ(path, std::vector<int>{0});
  EXPECT_EQ(WorkQueueTestingSetUpdatedTimeResponse::Descriptor().second, std::vector<int>{32});
  EXPECT_EQ(QueueStat::Descriptor().second, std::vector<int>{22});

  std::vector<std::string> names;
  for (const auto& n : minwire::RegisteredTypes())
    if (n.rfind("workqueue.", 0) == 0) names.push_back(n);
  ASSERT_EQ(names.size(), 33u);
  EXPECT_EQ(names.front(), "workqueue.RepairJob");
  EXPECT_EQ(names[22], "workqueue.QueueStat");
  EXPECT_EQ(names.back(), "workqueue.WorkQueueTestingSetUpdatedTimeResponse");
  for (const auto& n : names) {
    auto f = minwire::FindType(n);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f()->FullName(), n);
  }
  // A second registration under a taken name is refused; the first type stays.
  EXPECT_FALSE(minwire::RegisterType("workqueue.RepairJob", [] { return std::unique_ptr<minwire::ProtoMessage>(); }));
  EXPECT_NE(minwire::FindType("workqueue.RepairJob")(), nullptr);

  auto registered = minwire::FindFile("workqueue.proto");
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->data(), file.data());
  std::string fdp = Gunzip(file);
  for (const char* want : {"workqueue.proto", "google/protobuf/timestamp.proto", "numOutOfPlacement", "streamId",
                           "WorkQueue", "TestingSetUpdatedTime", ".workqueue.WorkQueueLengthRequest"}) {
    EXPECT_NE(fdp.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace internalpb
