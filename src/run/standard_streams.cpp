#include "run/standard_streams.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <io.h>

#include "base/scoped.h"

void hold_standard_streams() {
  // A closed descriptor has no handle (-1). A process started without a
  // standard handle on Windows has one that no file can take but every read
  // fails on (-2: no console); its FILE stream stays unbound, so writes
  // through it fail as they did before.
  for (int fd = 0; fd <= 2; ++fd) {
    const std::intptr_t handle = _get_osfhandle(fd);
    if (handle != -1 && handle != -2) continue;
    // The lower descriptors are open by now, so a closed one is usually
    // the very descriptor this open takes, which is then held as it is.
    errno = 0;
    ScopedDescriptor null(_open("NUL", _O_RDONLY | _O_BINARY));
    if (null.value == fd) {
      null.give_up();
      continue;
    }
    // Left closed, the stream's number would go to the next file or socket
    // opened, and what is meant for the caller (a 500 line, say) would go
    // there instead.
    if (!null.valid() || _dup2(null.value, fd) != 0) {
      throw std::runtime_error("Unable to give standard stream " + std::to_string(fd) +
                               " the null device: " + std::strerror(errno));
    }
  }
}

void buffer_standard_output() {
  // A line of up to this size is one write; a longer one (a dry run of a
  // large report) goes out in a few large writes. Static: the stream may be
  // flushed after main returns.
  static char buffer[std::size_t{64} << 10];
  // Without it the stream works as before, only with more writes.
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}
