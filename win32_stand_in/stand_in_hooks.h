// Seams of the Win32 stand-in for tests: moments that Windows leaves to
// other processes, made to happen at a chosen point. Each is null by
// default, which does nothing.
#ifndef GLITCHPOST_WIN32_STAND_IN_STAND_IN_HOOKS_H_
#define GLITCHPOST_WIN32_STAND_IN_STAND_IN_HOOKS_H_

#include <windows.h>

// Called by RegQueryValueExA with the value's name when it is asked for the
// data (not only the size), before it reads anything: another process
// rewriting the value between a caller's size query and its data query.
extern void (*stand_in_before_value_data)(const char* value_name);

// Called by MoveFileExW with its arguments before it moves anything. A
// nonzero result is the error it fails with, as Windows refuses to move a
// directory with a file open inside it (ERROR_ACCESS_DENIED) or to rename
// over a file another process holds open. Meanwhile the hook may do what
// another process would at that moment: remove a name, plant an entry,
// take its time.
extern DWORD (*stand_in_before_move)(LPCWSTR existing_name, LPCWSTR new_name, DWORD flags);

// Called by CreateFileW with the name, the access and the disposition before
// it opens anything. A nonzero result is the error it fails with: another
// process holding the file (ERROR_SHARING_VIOLATION), a directory that takes
// no new name.
extern DWORD (*stand_in_before_open)(LPCWSTR name, DWORD access, DWORD disposition);

#endif  // GLITCHPOST_WIN32_STAND_IN_STAND_IN_HOOKS_H_
