#include "run/report_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// A short report from a pipe touches only this much fresh memory; each
// further piece is twice the one before, up to kLargestPieceBytes, so that
// the number of reads stays low for a long report and at most one piece
// stands partly unused at the end.
constexpr std::size_t kFirstPieceBytes = 16 << 10;
constexpr std::size_t kLargestPieceBytes = 1 << 20;
// _read takes an unsigned int count and returns an int.
constexpr std::size_t kMaxReadBytes = 1 << 30;

[[noreturn]] void throw_read_error(int error) {
  throw std::runtime_error(std::string("Unable to read the report from standard input: ") +
                           std::strerror(error));
}

// The size of the first piece: a file tells its size, and is read into one
// piece of it (one read, and the read that finds the end needs no room of
// its own beyond the one byte).
std::size_t first_piece_bytes(int fd) {
  if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) == FILE_TYPE_DISK) {
    const long long size = _filelengthi64(fd);
    if (size > 0) return static_cast<std::size_t>(size) + 1;
  }
  return kFirstPieceBytes;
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

ReportText read_descriptor_text(int fd, bool cr_lf) {
  ReportText text;
  std::vector<std::string>& pieces = text.pieces;
  // Read straight into the pieces: a byte is never copied out of a
  // separate buffer, nor moved when the text grows.
  pieces.emplace_back(first_piece_bytes(fd), '\0');
  std::size_t used = 0;  // of the last piece
  for (;;) {
    if (used == pieces.back().size()) {
      const std::size_t next =
          std::min(std::max(pieces.back().size() * 2, kFirstPieceBytes), kLargestPieceBytes);
      pieces.emplace_back(next, '\0');
      used = 0;
      std::string& before = pieces[pieces.size() - 2];
      if (cr_lf && before.back() == '\r') {
        // A CR that ends the full piece may pair with an LF that the next
        // read brings: it moves to the new piece, where the pairing sees it.
        before.pop_back();
        pieces.back()[used++] = '\r';
      }
    }
    std::string& piece = pieces.back();
    const std::size_t count = std::min(piece.size() - used, kMaxReadBytes);
    const int n = _read(fd, &piece[used], static_cast<unsigned int>(count));
    if (n < 0) throw_read_error(errno);
    if (n == 0) break;
    const std::size_t end = used + static_cast<std::size_t>(n);
    used = cr_lf ? cr_lf_to_lf(&piece[0], used, end) : end;
  }
  pieces.back().resize(used);
  if (used == 0 && pieces.size() > 1) pieces.pop_back();
  return text;
}

ReportText read_report_text() {
  // Descriptor 0 itself: on Windows the stdin stream of a process started
  // without standard input stays unbound even once the descriptor is held.
  const int fd = 0;
  // The runtime's text mode would end the report at the first Ctrl-Z.
  const bool was_text = _setmode(fd, _O_BINARY) == _O_TEXT;
  return read_descriptor_text(fd, was_text);
}
