#include "cmd/startup/startup.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/metrics/metrics.h"

namespace startup {
namespace {

TEST(Startup, WorkqListsEachPackageOnce) {
  std::set<std::string_view> seen;
  for (const Step& s : Workq()) {
    EXPECT_TRUE(seen.insert(s.package).second) << s.package;
    EXPECT_NE(s.init, nullptr) << s.package;
  }
  for (const Step& s : Workqtool()) EXPECT_TRUE(seen.contains(s.package)) << s.package << " is not in workq's list";
}

}  // namespace
}  // namespace startup
