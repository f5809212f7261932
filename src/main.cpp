// The tool's entry point: the run, reading ahead as far as the storage asks.
#include "DepthPolicy.h"
#include "FolderParser.h"

int main(int argc, char* argv[]) {
  DepthRule followsTheStorage;
  return RunFolderParser(argc, argv, followsTheStorage);
}
