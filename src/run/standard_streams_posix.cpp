#include "run/standard_streams.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

void hold_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open() takes exactly this one.
    const int null = open("/dev/null", O_RDONLY);
    if (null != -1 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

int wait_for_input(int fd) {
  pollfd ready = {fd, POLLIN, 0};
  for (;;) {
    if (poll(&ready, 1, -1) == 1) return 0;  // input, end of file or an error to read
    if (errno != EINTR) return -1;
  }
}
