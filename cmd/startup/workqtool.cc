// workqtool's list lives apart from workq's so that the tool links only the packages it names.
#include "cmd/startup/startup.h"
#include "shared/dbutil/dbschema/dbschema.h"
#include "shared/dbutil/pgutil/pgutil.h"
#include "shared/tagsql/tagsql.h"

namespace startup {
namespace {

// workqtool reads none of the environment switches.
constexpr Step kWorkqtool[] = {
    {"shared/tagsql", tagsql::Init},
    {"shared/dbutil/txutil", nullptr, kMetrics},
    {"shared/dbutil/dbschema", dbschema::Init},
    {"shared/dbutil/pgutil", pgutil::Init},
    {"shared/dbutil/pgdriverutil", nullptr, kMetrics},
    {"shared/dbutil/dx", nullptr, kMetrics},
    {"satellite/repair/queue", nullptr, kMetrics},
};

}  // namespace

std::span<const Step> Workqtool() { return kWorkqtool; }

}  // namespace startup
