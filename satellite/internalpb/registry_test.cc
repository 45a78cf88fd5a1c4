// Start-up registration of the schemas: types and descriptors.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>

#include "minwire/registry.h"
#include "satellite/internalpb/workqueue.pb.h"

namespace internalpb {
namespace {

// Expands a registered descriptor. The whole input is handed over at once and only the output is
// drained in 4096-byte pieces.
std::string Gunzip(minwire::Span gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer in place of its own
  // format.
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  // zlib's input pointer may be declared non-const, but inflate only reads from it.
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out holds the space left unused, so the difference is what this round produced; the
    // last round is usually partial.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // The loop stops on any code but Z_OK. Only Z_STREAM_END means the stream was complete, so
  // truncated or corrupt data fails here.
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

TEST(Registry, WorkqueueTypesAndFile) {
  auto [file, path] = RepairJob::Descriptor();
  EXPECT_EQ(path, std::vector<int>{0});
  // Indexes start at 0, so 32 belongs to the last of the 33 messages counted below.
  EXPECT_EQ(WorkQueueTestingSetUpdatedTimeResponse::Descriptor().second, std::vector<int>{32});
  EXPECT_EQ(QueueStat::Descriptor().second, std::vector<int>{22});

  std::vector<std::string> names;
  // The checks on front, 22 and back match the descriptor indexes 0, 22 and 32, so they rely on
  // types being listed in schema order.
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
  // The refused factory would return null, so a non-null result proves that the first one is still
  // in place.
  EXPECT_NE(minwire::FindType("workqueue.RepairJob")(), nullptr);

  auto registered = minwire::FindFile("workqueue.proto");
  ASSERT_TRUE(registered.has_value());
  // Compares addresses, not content: the registry must hand out the same bytes that Descriptor
  // does.
  EXPECT_EQ(registered->data(), file.data());
  std::string fdp = Gunzip(file);
  // Names are stored as plain text in the uncompressed descriptor, so a substring search finds
  // them. References to message types carry a leading dot.
  for (const char* want : {"workqueue.proto", "google/protobuf/timestamp.proto", "numOutOfPlacement", "streamId",
                           "WorkQueue", "TestingSetUpdatedTime", ".workqueue.WorkQueueLengthRequest"}) {
    EXPECT_NE(fdp.find(want), std::string::npos) << want;
  }
}

// What a FileDescriptorProto says of imports and reserved numbers: its dependencies in order,
// and per message its field numbers and reserved [start, end) ranges.
struct FileSummary {
  std::vector<std::string> deps;
  std::map<std::string, std::vector<int32_t>> fields;
  // Has an entry, possibly empty, for each top-level message, so finding a key says that the
  // message exists and not that it reserves anything.
  std::map<std::string, std::vector<std::pair<int32_t, int32_t>>> reserved;
};

// Walks the descriptor's wire format by hand at three levels: file, message, then field or
// reserved range. Key(number, 2) selects length-delimited entries; what is not needed is skipped,
// nested message types included.
FileSummary Summarize(const std::string& fdp) {
  FileSummary out;
  minwire::Reader r(minwire::AsSpan(fdp));
  while (r.Next()) {
    if (r.Key() == minwire::Key(3, 2)) {
      // The string is read straight into the new element at the end of deps.
      r.ReadString(out.deps.emplace_back());
    } else if (r.Key() == minwire::Key(4, 2)) {
      minwire::Span msg;
      EXPECT_TRUE(r.ReadView(msg));
      minwire::Reader m(msg);
      // Collected locally and stored after the loop, so the result does not depend on where the
      // name stands in the message.
      std::string name;
      std::vector<int32_t> fields;
      std::vector<std::pair<int32_t, int32_t>> reserved;
      while (m.Next()) {
        if (m.Key() == minwire::Key(1, 2)) {
          m.ReadString(name);
        } else if (m.Key() == minwire::Key(2, 2) || m.Key() == minwire::Key(9, 2)) {
          const bool is_field = m.FieldNum() == 2;
          minwire::Span sub;
          EXPECT_TRUE(m.ReadView(sub));
          minwire::Reader f(sub);
          // For a field, a is its number and b stays unused. For a range, a is the start and b the
          // exclusive end.
          int32_t a = 0, b = 0;
          while (f.Next()) {
            // FieldDescriptorProto.number is 3; ReservedRange has start 1 and end 2.
            if (is_field && f.Key() == minwire::Key(3, 0)) {
              f.ReadInt32(a);
            } else if (!is_field && f.Key() == minwire::Key(1, 0)) {
              f.ReadInt32(a);
            } else if (!is_field && f.Key() == minwire::Key(2, 0)) {
              f.ReadInt32(b);
            } else {
              // Each entry must be read or skipped, since the reader moves on only past a consumed
              // value.
              f.Skip();
            }
          }
          EXPECT_TRUE(f.Ok());
          if (is_field) {
            fields.push_back(a);
          } else {
            reserved.emplace_back(a, b);
          }
        } else {
          m.Skip();
        }
      }
      EXPECT_TRUE(m.Ok());
      out.fields[name] = fields;
      out.reserved[name] = reserved;
    } else {
      r.Skip();
    }
  }
  EXPECT_TRUE(r.Ok());
  return out;
}

TEST(Registry, InternalAndClientDescriptors) {
  using Deps = std::vector<std::string>;
  const std::string gogo = "gogo.proto", ts = "google/protobuf/timestamp.proto";
  // The lists are compared as vectors, so the order of imports counts as well as their names.
  const std::pair<const char*, Deps> files[] = {
      {"delegated_repair.proto", {gogo, ts, "metainfo.proto", "orders.proto", "pointerdb.proto"}},
      {"gc.proto", {gogo, ts}},
      {"workqueue.proto", {ts}},
      {"metabase.proto", {"metainfo.proto"}},
      {"metainfo_sat.proto", {"encryption.proto", gogo, ts, "metainfo.proto", "pointerdb.proto"}},
      {"ordersmeta.proto", {}},
      {"cursed.proto", {gogo, ts, "encryption.proto", "metainfo.proto", "pointerdb.proto"}},
  };
  for (const auto& [file, deps] : files) {
    auto registered = minwire::FindFile(file);
    ASSERT_TRUE(registered.has_value()) << file;
    FileSummary got = Summarize(Gunzip(*registered));
    EXPECT_EQ(got.deps, deps) << file;
    for (const auto& [msg, ranges] : got.reserved) {
      // Only the stream IDs reserve a number: 14, which no field of theirs uses.
      if (msg == "StreamID") {
        EXPECT_EQ(ranges, (std::vector<std::pair<int32_t, int32_t>>{{14, 15}})) << file;
        // Reserving 14 would clash with a field of that number, so the field list must not contain
        // it.
        EXPECT_EQ(std::count(got.fields[msg].begin(), got.fields[msg].end(), 14), 0) << file;
      } else {
        EXPECT_TRUE(ranges.empty()) << file << " " << msg;
      }
    }
    // The loop above checks only messages it finds. This makes sure that the two files meant to
    // have a StreamID really do.
    if (std::string(file) == "metainfo_sat.proto" || std::string(file) == "cursed.proto") {
      EXPECT_TRUE(got.reserved.count("StreamID")) << file;
    }
  }
}

}  // namespace
}  // namespace internalpb
