#include "run/standard_streams.h"

#include <cstdint>

#include <fcntl.h>
#include <io.h>

void hold_standard_streams() {
  // A closed descriptor has no handle (-1). A process started without a
  // standard handle on Windows has one that no file can take but every read
  // fails on (-2: no console); its FILE stream stays unbound, so writes
  // through it fail as they did before.
  for (int fd = 0; fd <= 2; ++fd) {
    const std::intptr_t handle = _get_osfhandle(fd);
    if (handle != -1 && handle != -2) continue;
    // The lower descriptors are open by now, so a closed one is usually
    // the very descriptor this open takes.
    const int null = _open("NUL", _O_RDONLY | _O_BINARY);
    if (null == -1 || null == fd) continue;
    _dup2(null, fd);
    _close(null);
  }
}
