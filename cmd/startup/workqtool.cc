// workqtool's list lives apart from workq's so that the tool links only the packages it names.
#include "cmd/startup/startup.h"
#include "satellite/metabase/metabase.h"
#include "shared/dbutil/dbschema/dbschema.h"
#include "shared/dbutil/pgutil/pgutil.h"
#include "shared/dbutil/tidbutil/tidbutil.h"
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
    {"shared/dbutil/tidbutil", nullptr, kNone, tidbutil::Init},
    {"satellite/metabase", nullptr, kNone, metabase::Init},
};

}  // namespace

std::span<const Step> Workqtool() { return kWorkqtool; }

}  // namespace startup
