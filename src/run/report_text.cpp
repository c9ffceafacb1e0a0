#include "run/report_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// A short report touches only this much fresh memory; a long one doubles
// it, so that the number of reads and copies stays logarithmic.
constexpr std::size_t kFirstReadBytes = 16 << 10;
// _read takes an unsigned int count and returns an int.
constexpr std::size_t kMaxReadBytes = 1 << 30;

[[noreturn]] void throw_read_error(int error) {
  throw std::runtime_error(std::string("Unable to read the report from standard input: ") +
                           std::strerror(error));
}

}  // namespace

std::size_t cr_lf_to_lf(char* text, std::size_t begin, std::size_t end) {
  std::size_t read = begin;
  std::size_t write = begin;
  if (begin > 0 && begin < end && text[begin - 1] == '\r' && text[begin] == '\n') {
    text[begin - 1] = '\n';
    read = begin + 1;
  }
  while (read < end) {
    const void* found = std::memchr(text + read, '\r', end - read);
    const std::size_t cr = found ? static_cast<const char*>(found) - text : end;
    if (write != read) std::memmove(text + write, text + read, cr - read);
    write += cr - read;
    read = cr;
    if (read == end) break;
    if (read + 1 < end && text[read + 1] == '\n') {
      text[write++] = '\n';
      read += 2;
    } else {
      text[write++] = '\r';  // a lone CR, or one whose LF the next read brings
      read += 1;
    }
  }
  return write;
}

std::string read_descriptor_text(int fd, bool cr_lf) {
  std::string text;
  // A file tells its size: one read, no regrowth, and the read that finds
  // the end needs no room of its own beyond the one byte.
  std::size_t room = kFirstReadBytes;
  if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) == FILE_TYPE_DISK) {
    const long long size = _filelengthi64(fd);
    if (size > 0) room = static_cast<std::size_t>(size) + 1;
  }
  // Read straight into the text: resizing writes only the bytes it adds,
  // and a report is never copied out of a separate buffer.
  text.resize(room);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    const std::size_t count = std::min(text.size() - used, kMaxReadBytes);
    const int n = _read(fd, &text[used], static_cast<unsigned int>(count));
    if (n > 0) {
      const std::size_t end = used + static_cast<std::size_t>(n);
      used = cr_lf ? cr_lf_to_lf(&text[0], used, end) : end;
      continue;
    }
    if (n == 0) break;
    throw_read_error(errno);
  }
  text.resize(used);
  return text;
}

std::string read_report_text() {
  // Descriptor 0 itself: on Windows the stdin stream of a process started
  // without standard input stays unbound even once the descriptor is held.
  const int fd = 0;
  // The runtime's text mode would end the report at the first Ctrl-Z.
  const bool was_text = _setmode(fd, _O_BINARY) == _O_TEXT;
  return read_descriptor_text(fd, was_text);
}
