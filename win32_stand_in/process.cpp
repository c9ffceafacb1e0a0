// Process-wide calls of the Win32 stand-in: the error mode and the environment.
#include <windows.h>

#include <csignal>
#include <cstdlib>

namespace {

// POSIX has no fault dialog to suppress; the mode is only kept, so that the
// read-then-add of callers works as on Windows.
UINT error_mode = 0;

}  // namespace

UINT SetErrorMode(UINT mode) {
  // Without this, a caller that stops reading our output (a pipe whose
  // reader has gone) would kill the process at the next write, also after
  // the report was delivered, and the caller would see a failed run and send
  // again. libcurl ignores SIGPIPE only while it transfers.
  std::signal(SIGPIPE, SIG_IGN);
  const UINT previous = error_mode;
  error_mode = mode;
  return previous;
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  const int result = value ? setenv(name, value, 1) : unsetenv(name);
  return result == 0 ? 1 : 0;
}
