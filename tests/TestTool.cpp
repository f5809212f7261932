// The tool as the run tests also run it, the one entry point only tests link. "--alternate" before
// its arguments makes the walk deep from the start, then shallow and deep in turn every few
// entries. Built as the tool is, with no C++ runtime, so that it runs under the same limits.
#include <cstring>

#include "DepthPolicy.h"
#include "FolderParser.h"

int main(int argc, char* argv[]) {
  if (argc > 1 && std::strcmp(argv[1], "--alternate") == 0) {
    argv[1] = argv[0];
    DepthRule inTurn = DepthRule::Fixed(16, 16);
    return RunFolderParser(argc - 1, argv + 1, inTurn);
  }
  DepthRule followsTheStorage;
  return RunFolderParser(argc, argv, followsTheStorage);
}
