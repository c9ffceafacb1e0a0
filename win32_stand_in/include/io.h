// The C runtime's low-level I/O names that glitchpost uses, for builds that
// are not Windows.
//
// POSIX descriptors have no text mode: every stream is binary, so _setmode
// changes nothing and reports _O_BINARY, as the runtime does for a stream
// already in binary mode.
#ifndef GLITCHPOST_WIN32_STAND_IN_IO_H_
#define GLITCHPOST_WIN32_STAND_IN_IO_H_

#include <cstdint>
#include <cstdio>

#define _O_RDONLY 0x0000
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000

// The translation mode `fd` had before, or -1 with errno EBADF (descriptor
// not open) or EINVAL (mode neither _O_TEXT nor _O_BINARY). A negative `fd`
// ends the process, as the runtime's invalid-parameter handler does.
int _setmode(int fd, int mode);

// The descriptor of `stream`, or -1. As on Windows, stdin, stdout and stderr
// of a process started without that stream have none: -2, for the whole
// run, also once the descriptor's number holds a file.
int _fileno(std::FILE* stream);

// The handle of `fd` (the descriptor itself, see windows.h), or -1 with
// errno EBADF when it is not open.
std::intptr_t _get_osfhandle(int fd);

// The descriptor for `handle` (here the descriptor itself; _close closes
// both), or -1 with errno EBADF when it is not open. `flags` may hold
// _O_RDONLY and a translation mode, which changes nothing here.
int _open_osfhandle(std::intptr_t handle, int flags);

// Opens `name` (_O_RDONLY only; "NUL" is the null device), returning the
// lowest free descriptor, or -1 with errno set.
int _open(const char* name, int flags);
int _dup2(int fd, int target);
int _close(int fd);

// The size of the file open on `fd`, or -1 with errno set.
long long _filelengthi64(int fd);

// Reads up to `count` bytes (at most INT_MAX); the number read, 0 at the end,
// or -1 with errno set. Waits for input as the runtime's reads do: a
// non-blocking descriptor (which the runtime never has) is polled, and a
// signal does not end the read.
int _read(int fd, void* buffer, unsigned int count);

#endif  // GLITCHPOST_WIN32_STAND_IN_IO_H_
