// The C runtime's low-level I/O names that glitchpost uses, for builds that
// are not Windows.
//
// POSIX descriptors have no text mode: every stream is binary, so _setmode
// changes nothing and reports _O_BINARY, as the runtime does for a stream
// already in binary mode.
#ifndef GLITCHPOST_WIN32_STAND_IN_IO_H_
#define GLITCHPOST_WIN32_STAND_IN_IO_H_

#include <cstdio>

#define _O_TEXT 0x4000
#define _O_BINARY 0x8000

// The translation mode `fd` had before, or -1 with errno EBADF (descriptor
// not open) or EINVAL (mode neither _O_TEXT nor _O_BINARY).
int _setmode(int fd, int mode);

// The descriptor of `stream`, or -1.
int _fileno(std::FILE* stream);

// Reads up to `count` bytes (at most INT_MAX); the number read, 0 at the end,
// or -1 with errno set.
int _read(int fd, void* buffer, unsigned int count);

#endif  // GLITCHPOST_WIN32_STAND_IN_IO_H_
