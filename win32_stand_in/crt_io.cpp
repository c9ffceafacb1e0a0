// The C runtime's low-level I/O calls of the Win32 stand-in.
#include <io.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

int _setmode(int fd, int mode) {
  if (fcntl(fd, F_GETFD) == -1) return -1;  // errno is EBADF
  if (mode != _O_TEXT && mode != _O_BINARY) {
    errno = EINVAL;
    return -1;
  }
  return _O_BINARY;
}

int _fileno(std::FILE* stream) { return fileno(stream); }

int _read(int fd, void* buffer, unsigned int count) {
  return static_cast<int>(read(fd, buffer, count));
}
