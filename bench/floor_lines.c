/* The least work of the job on a real tree: list a folder and, for each entry, open it, learn what
   it is with statx, read all of it and find every line feed with memchr, then close it. Nothing is
   written, unless OUTPUT is given: then, as the tool's document must be, a file of BYTES bytes is
   written over OUTPUT (created or emptied, in writes of 64 KiB, closed).

   On one thread, the document is written first. With --threads N, N threads each take the next
   entry of the listing and keep no order, while one more thread writes the document: the least
   work with every processor at work.

     floor_lines [--threads N] FOLDER [OUTPUT BYTES] */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMostThreads = 256, kReadSize = 256 * 1024 };

static DIR *folder;
static pthread_mutex_t listing = PTHREAD_MUTEX_INITIALIZER;
static const char *output;
static long long outputBytes;

static void *WriteDocument(void *unused) {
  (void)unused;
  static char block[64 * 1024];
  memset(block, '\t', sizeof block);
  int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "open";
  for (long long bytes = outputBytes; bytes > 0;) {
    size_t size = bytes < (long long)sizeof block ? (size_t)bytes : sizeof block;
    if (write(fd, block, size) != (ssize_t)size) return "write";
    bytes -= (long long)size;
  }
  return close(fd) == 0 ? NULL : "close";
}

/* Copies the next entry's name into name; returns 0 at the end of the listing. */
static int NextName(char *name) {
  pthread_mutex_lock(&listing);
  struct dirent *entry;
  do {
    entry = readdir(folder);
  } while (entry != NULL && (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0));
  if (entry != NULL) strcpy(name, entry->d_name);
  pthread_mutex_unlock(&listing);
  return entry != NULL;
}

/* Reads every entry it takes from the listing; returns the lines found, as a pointer. */
static void *ReadEntries(void *unused) {
  (void)unused;
  char name[sizeof((struct dirent *)0)->d_name];
  char *buffer = malloc(kReadSize);
  long lines = 0;
  while (buffer != NULL && NextName(name)) {
    int fd = openat(dirfd(folder), name, O_RDONLY);
    if (fd < 0) continue;
    struct statx status;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE, &status) == 0 &&
        S_ISREG(status.stx_mode)) {
      ssize_t got;
      while ((got = read(fd, buffer, kReadSize)) > 0) {
        for (const char *at = buffer; (at = memchr(at, '\n', (size_t)(buffer + got - at))) != NULL; ++at) ++lines;
      }
    }
    close(fd);
  }
  free(buffer);
  return (void *)lines;
}

int main(int argc, char *argv[]) {
  int threads = 1, at = 1;
  if (argc > 2 && strcmp(argv[1], "--threads") == 0) {
    threads = atoi(argv[2]);
    at = 3;
  }
  if ((argc - at != 1 && argc - at != 3) || threads < 1 || threads > kMostThreads) {
    fprintf(stderr, "usage: floor_lines [--threads N] FOLDER [OUTPUT BYTES]\n");
    return 2;
  }
  if (argc - at == 3) {
    output = argv[at + 1];
    outputBytes = atoll(argv[at + 2]);
  }
  folder = opendir(argv[at]);
  if (folder == NULL) {
    perror(argv[at]);
    return 1;
  }
  long lines = 0;
  if (threads == 1) {
    const char *failed = output != NULL ? WriteDocument(NULL) : NULL;
    if (failed != NULL) {
      perror(failed);
      return 1;
    }
    lines = (long)ReadEntries(NULL);
  } else {
    pthread_t readers[kMostThreads], writer;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 128 * 1024);
    if (output != NULL && pthread_create(&writer, &attributes, WriteDocument, NULL) != 0) return 1;
    for (int index = 0; index < threads; ++index) {
      if (pthread_create(&readers[index], &attributes, ReadEntries, NULL) != 0) return 1;
    }
    for (int index = 0; index < threads; ++index) {
      void *found;
      pthread_join(readers[index], &found);
      lines += (long)found;
    }
    void *failed = NULL;
    if (output != NULL) pthread_join(writer, &failed);
    if (failed != NULL) {
      perror(failed);
      return 1;
    }
  }
  closedir(folder);
  /* The count goes nowhere but the exit status, so that the search cannot be left out. */
  return lines < 0;
}
