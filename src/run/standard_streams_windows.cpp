#include "run/standard_streams.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <io.h>

void hold_standard_streams() {
  // A process started without a standard handle has a descriptor that no
  // file can take but every read fails on (-2: no console). Its FILE stream
  // stays unbound, so writes through it fail as they did before.
  for (int fd = 0; fd <= 2; ++fd) {
    const std::intptr_t handle = _get_osfhandle(fd);
    if (handle != -1 && handle != -2) continue;
    const int null = _open("NUL", _O_RDONLY | _O_BINARY);
    if (null == -1) continue;
    _dup2(null, fd);
    _close(null);
  }
}

int wait_for_input(int /*fd*/) {
  // The runtime's reads block; a descriptor never reports EAGAIN here.
  errno = EAGAIN;
  return -1;
}
