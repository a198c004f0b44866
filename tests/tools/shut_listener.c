// shut-listener PID PORT: shuts down the TCP socket that process PID listens on at PORT, from
// outside that process, as a failing network stack would. The process keeps its descriptor,
// but the socket accepts nothing any more (accept fails with EINVAL).
//
// Exit status: 0 done, 1 not found or failed, 2 this system does not let us reach into the
// process (no pidfd_getfd, or no ptrace rights over it).
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

// The inode of the socket in LISTEN state (0A) on local port `port`, from /proc/PID/net/tcp*.
static unsigned long listening_inode(const char* pid, unsigned port) {
  const char* tables[] = {"tcp", "tcp6"};
  for (int t = 0; t < 2; ++t) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/net/%s", pid, tables[t]);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    char line[512];
    if (!fgets(line, sizeof line, f)) line[0] = 0;  // the column titles
    while (fgets(line, sizeof line, f)) {
      char local[128], remote[128], state[8];
      unsigned long inode = 0;
      if (sscanf(line, "%*s %127s %127s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) != 4) continue;
      const char* colon = strrchr(local, ':');
      if (colon && strtoul(colon + 1, NULL, 16) == port && strcmp(state, "0A") == 0) {
        fclose(f);
        return inode;
      }
    }
    fclose(f);
  }
  return 0;
}

// The descriptor number of socket `inode` in process `pid`, or -1.
static int descriptor_of(const char* pid, unsigned long inode) {
  char dir_path[64], want[64];
  snprintf(dir_path, sizeof dir_path, "/proc/%s/fd", pid);
  snprintf(want, sizeof want, "socket:[%lu]", inode);
  DIR* dir = opendir(dir_path);
  if (!dir) return -1;
  int found = -1;
  struct dirent* e;
  while (found < 0 && (e = readdir(dir))) {
    char link_path[320], target[128];
    snprintf(link_path, sizeof link_path, "%s/%s", dir_path, e->d_name);
    ssize_t n = readlink(link_path, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (strcmp(target, want) == 0) found = atoi(e->d_name);
  }
  closedir(dir);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: shut-listener PID PORT\n");
    return 1;
  }
  unsigned long inode = listening_inode(argv[1], (unsigned)atoi(argv[2]));
  int target = inode ? descriptor_of(argv[1], inode) : -1;
  if (target < 0) {
    fprintf(stderr, "shut-listener: process %s listens on no port %s\n", argv[1], argv[2]);
    return 1;
  }
  int pidfd = (int)syscall(SYS_pidfd_open, atoi(argv[1]), 0);
  int fd = pidfd < 0 ? -1 : (int)syscall(SYS_pidfd_getfd, pidfd, target, 0);
  if (fd < 0) {
    int err = errno;
    fprintf(stderr, "shut-listener: %s\n", strerror(err));
    return err == EPERM || err == ENOSYS || err == EACCES ? 2 : 1;
  }
  if (shutdown(fd, SHUT_RDWR) != 0) {
    perror("shut-listener: shutdown");
    return 1;
  }
  return 0;
}
