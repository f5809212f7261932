// docgleaner with a fixed depth, so that bench/run can set the depth that follows the storage
// beside each of the two fixed designs it chooses between: always deep, or always shallow.
//
//   depth deep|shallow FOLDER OUTPUT
#include <cstring>

#include "DepthPolicy.h"
#include "FolderParser.h"

int main(int argc, char* argv[]) {
  const bool deep = argc > 1 && std::strcmp(argv[1], "deep") == 0;
  if (argc < 2 || (!deep && std::strcmp(argv[1], "shallow") != 0)) {
    PrintUsage();
    return 2;
  }
  DepthRule fixed = deep ? DepthRule::Fixed(1, 0) : DepthRule::Fixed(0, 1);
  argv[1] = argv[0];
  return RunFolderParser(argc - 1, argv + 1, fixed);
}
