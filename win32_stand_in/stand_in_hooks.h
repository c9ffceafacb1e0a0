// Seams of the Win32 stand-in for tests: moments that Windows leaves to
// other processes, made to happen at a chosen point.
#ifndef GLITCHPOST_WIN32_STAND_IN_STAND_IN_HOOKS_H_
#define GLITCHPOST_WIN32_STAND_IN_STAND_IN_HOOKS_H_

#include <windows.h>

// Called by RegQueryValueExA with the value's name when it is asked for the
// data (not only the size), before it reads anything: another process
// rewriting the value between a caller's size query and its data query.
// Null (the default) does nothing.
extern void (*stand_in_before_value_data)(const char* value_name);

// Called by MoveFileExW without flags before it moves anything: a nonzero
// result is the error it fails with, as Windows refuses to move a directory
// with a file open inside it (ERROR_ACCESS_DENIED). Null (the default)
// moves.
extern DWORD (*stand_in_refuse_move)(LPCWSTR existing_name);

#endif  // GLITCHPOST_WIN32_STAND_IN_STAND_IN_HOOKS_H_
