/* The floor of a crash-safe edit, for the whole tool's benchmark: given the new content in
 * a file, it writes the same bytes to a new file next to the target, flushes it to the
 * disk, renames it over the target and flushes the directory. Nothing else: no parsing, no
 * identity checks, no attributes. Plain C, linked without the C++ runtime, so that its
 * start-up is the least a program on this system pays.
 *
 * Usage: replace_floor <new-content-file> <target> */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Reads the whole file into a new block; its size goes to *Size. NULL on failure. */
static char* ReadAll(const char* Name, size_t* Size) {
  struct stat Info;
  const int Fd = open(Name, O_RDONLY | O_CLOEXEC);
  if (Fd < 0 || fstat(Fd, &Info) != 0)
    return NULL;
  *Size = (size_t)Info.st_size;
  char* Bytes = malloc(*Size ? *Size : 1);
  size_t Done = 0;
  while (Bytes && Done < *Size) {
    const ssize_t N = read(Fd, Bytes + Done, *Size - Done);
    if (N <= 0) {
      free(Bytes);
      Bytes = NULL;
    } else
      Done += (size_t)N;
  }
  if (close(Fd) != 0) {
    free(Bytes);
    return NULL;
  }
  return Bytes;
}

static int WriteAll(int Fd, const char* Bytes, size_t Size) {
  size_t Done = 0;
  while (Done < Size) {
    const ssize_t N = write(Fd, Bytes + Done, Size - Done);
    if (N <= 0)
      return 0;
    Done += (size_t)N;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: replace_floor <new-content-file> <target>\n");
    return 2;
  }
  size_t Size = 0;
  char* Bytes = ReadAll(argv[1], &Size);
  if (!Bytes)
    return 1;
  const char* Target = argv[2];
  const char* Slash = strrchr(Target, '/');
  const size_t DirLength = Slash ? (size_t)(Slash - Target) : 1;
  char* Directory = malloc(DirLength + 1);
  char* Temporary = malloc(DirLength + sizeof "/.replace_floor.tmp");
  if (!Directory || !Temporary)
    return 1;
  memcpy(Directory, Slash ? Target : ".", DirLength);
  Directory[DirLength] = '\0';
  strcpy(Temporary, Directory);
  strcat(Temporary, "/.replace_floor.tmp");
  const int Fd = open(Temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0 || !WriteAll(Fd, Bytes, Size) || fsync(Fd) != 0 || close(Fd) != 0 ||
      rename(Temporary, Target) != 0)
    return 1;
  const int Dir = open(Directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Dir < 0 || fsync(Dir) != 0 || close(Dir) != 0)
    return 1;
  free(Bytes);
  free(Directory);
  free(Temporary);
  return 0;
}
