// workqtool: the job queue administration tool.
#include <string>
#include <vector>

#include "cmd/workqtool/tool/tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tool::Main(args, stdout, stderr);
}
