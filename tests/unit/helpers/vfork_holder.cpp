// A process that cannot be stopped: the parent of a vfork() sleeps uninterruptibly until its
// child execs or exits, so SIGSTOP never holds it while SIGKILL still ends it. The child never
// does either. Usage: vfork_holder <pid file>; the child writes "<parent> <child>" there, whole.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char tmp_path[4096];
  const int path_len = std::snprintf(tmp_path, sizeof(tmp_path), "%s.tmp", argv[1]);
  if (path_len < 0 || path_len >= static_cast<int>(sizeof(tmp_path))) return 2;
  const pid_t child = vfork();
  if (child < 0) return 1;
  if (child == 0) {
    // Only system calls and locals of its own here: the child runs on the parent's memory.
    char text[64];
    const int len = std::snprintf(text, sizeof(text), "%d %d\n", static_cast<int>(getppid()),
                                  static_cast<int>(getpid()));
    const int fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      const bool written = write(fd, text, static_cast<size_t>(len)) == len;
      close(fd);
      if (written) rename(tmp_path, argv[1]);
    }
    for (;;) pause();
  }
  return 0;
}
