// The C runtime's low-level I/O calls of the Win32 stand-in.
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Windows' runtime binds stdin, stdout and stderr to descriptors 0, 1 and 2
// as the process starts; a stream whose standard handle was missing then
// has no descriptor for the whole run, also once its number holds a file.
bool started_without[3];

__attribute__((constructor)) void note_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) started_without[fd] = fcntl(fd, F_GETFD) == -1;
}

}  // namespace

int _setmode(int fd, int mode) {
  // The runtime's invalid-parameter handler ends the process by default.
  if (fd < 0) std::abort();
  if (fcntl(fd, F_GETFD) == -1) return -1;  // errno is EBADF
  if (mode != _O_TEXT && mode != _O_BINARY) {
    errno = EINVAL;
    return -1;
  }
  return _O_BINARY;
}

int _fileno(std::FILE* stream) {
  const int fd = fileno(stream);
  if (fd >= 0 && fd <= 2 && started_without[fd]) {
    const std::FILE* standard[] = {stdin, stdout, stderr};
    if (stream == standard[fd]) return -2;
  }
  return fd;
}

std::intptr_t _get_osfhandle(int fd) {
  if (fcntl(fd, F_GETFD) == -1) return -1;  // errno is EBADF
  return fd;
}

int _open_osfhandle(std::intptr_t handle, int flags) {
  const int fd = static_cast<int>(handle);
  if ((flags & ~(_O_BINARY | _O_TEXT)) != _O_RDONLY) {
    errno = EINVAL;
    return -1;
  }
  if (handle < 0 || handle > INT_MAX || fcntl(fd, F_GETFD) == -1) {
    errno = EBADF;
    return -1;
  }
  return fd;
}

int _open(const char* name, int flags) {
  if ((flags & ~(_O_BINARY | _O_TEXT)) != _O_RDONLY) {
    errno = EINVAL;
    return -1;
  }
  return open(std::strcmp(name, "NUL") == 0 ? "/dev/null" : name, O_RDONLY);
}

int _dup2(int fd, int target) { return dup2(fd, target) == -1 ? -1 : 0; }

// A negative descriptor is an invalid parameter: Microsoft's newer runtimes
// end the process for it, so the stand-in does too (msvcrt only fails the
// call), and a call with one is a fault the native suite sees.
int _close(int fd) {
  if (fd < 0) std::abort();
  return close(fd);
}

long long _filelengthi64(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

int _read(int fd, void* buffer, unsigned int count) {
  if (fd < 0) std::abort();  // as _close
  for (;;) {
    const ssize_t n = read(fd, buffer, count);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd ready = {fd, POLLIN, 0};
    // Ready also means the end or an error to read, which the read reports.
    while (poll(&ready, 1, -1) == -1) {
      if (errno != EINTR) return -1;
    }
  }
}
