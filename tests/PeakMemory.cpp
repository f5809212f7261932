// Runs a command and prints its wait status and its peak resident memory in KiB, as wait4 tells
// them: a launcher small enough that its own memory, which the child holds until it execs the
// command, stays below any tool's, as that of a fork of the test program would not.
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int, char* argv[]) {
  const pid_t child = fork();
  if (child == 0) _exit(execvp(argv[1], argv + 1) == 0 ? 0 : 127);
  int status = 0;
  rusage usage;
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return 2;
  printf("%d %ld\n", status, usage.ru_maxrss);
}
