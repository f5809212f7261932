// Runs a command and prints its exit status and its peak resident memory in KiB, as wait4 tells
// them: a launcher small enough that its own memory, which the child holds until it execs the
// command, stays below any tool's. With --one-processor, the command runs on one processor.
//
//   peak_memory [--one-processor] COMMAND [ARGUMENT...]
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  const bool oneProcessor = argc > 1 && strcmp(argv[1], "--one-processor") == 0;
  char** command = argv + 1 + (oneProcessor ? 1 : 0);
  if (*command == nullptr) return 2;
  const pid_t child = fork();
  if (child == 0) {
    cpu_set_t processors;
    if (oneProcessor && sched_getaffinity(0, sizeof processors, &processors) == 0) {
      int first = 0;
      while (!CPU_ISSET(first, &processors)) ++first;
      CPU_ZERO(&processors);
      CPU_SET(first, &processors);
      if (sched_setaffinity(0, sizeof processors, &processors) != 0) _exit(127);
    }
    execvp(command[0], command);
    _exit(127);
  }
  int status = 0;
  rusage usage;
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return 2;
  printf("%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss);
  return 0;
}
