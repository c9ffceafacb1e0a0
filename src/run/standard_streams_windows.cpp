#include "run/standard_streams.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <io.h>

namespace {

// A stream of a process started without its standard handle keeps a
// descriptor that no file can take, but one that fails every read.
bool has_handle(std::FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return false;
  const std::intptr_t handle = _get_osfhandle(fd);
  return handle != -1 && handle != -2;
}

}  // namespace

void hold_standard_streams() {
  for (std::FILE* stream : {stdin, stdout, stderr}) {
    if (!has_handle(stream)) std::freopen("NUL", "r", stream);
  }
}

int wait_for_input(int /*fd*/) {
  // The runtime's reads block; a descriptor never reports EAGAIN here.
  errno = EAGAIN;
  return -1;
}
