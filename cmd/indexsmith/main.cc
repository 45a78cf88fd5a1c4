// indexsmith rebuilds a storage node's hash-table index from its log files.
#include "cmd/indexsmith/smith/smith.h"

int main(int argc, char** argv) { return smith::Main(argc, argv); }
