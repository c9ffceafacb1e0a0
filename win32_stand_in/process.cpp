// Process-wide calls of the Win32 stand-in: the error mode and the environment.
#include <windows.h>

#include <cstdlib>

namespace {

// POSIX has no fault dialog to suppress; the mode is only kept, so that the
// read-then-add of callers works as on Windows.
UINT error_mode = 0;

}  // namespace

UINT SetErrorMode(UINT mode) {
  const UINT previous = error_mode;
  error_mode = mode;
  return previous;
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  const int result = value ? setenv(name, value, 1) : unsetenv(name);
  return result == 0 ? 1 : 0;
}
