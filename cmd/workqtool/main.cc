// workqtool: the job queue administration tool.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/startup/startup.h"
#include "cmd/workqtool/tool/tool.h"
#include "satellite/metabase/metabase.h"
#include "shared/dbutil/tidbutil/tidbutil.h"

int main(int argc, char** argv) {
  startup::Run(startup::Workqtool());
  // Start-up of the SQL packages the tool carries.
  if (errs::Error err = errs::Combine({tidbutil::Init(), metabase::Init()})) {
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return tool::Main(args, stdout, stderr);
}
