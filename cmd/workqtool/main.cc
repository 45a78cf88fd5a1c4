// workqtool: the job queue administration tool.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/startup/startup.h"
#include "cmd/workqtool/tool/tool.h"

// Start-up registration must succeed before any argument is read. The program name is dropped, so
// tool::Main gets only command words and flags.
int main(int argc, char** argv) {
  if (errs::Error err = startup::Run(startup::Workqtool())) {
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return tool::Main(args, stdout, stderr);
}
