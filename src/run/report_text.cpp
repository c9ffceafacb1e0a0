#include "run/report_text.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

std::string read_stream_text(std::FILE* in) {
  std::string text;
  // A redirected file tells its size: one allocation instead of doubling.
  struct stat st;
  if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::vector<char> chunk(1 << 20);
  for (;;) {
    errno = 0;
    std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
    text.append(chunk.data(), n);
    if (n == chunk.size()) continue;
    if (!std::ferror(in)) break;
    if (errno == EINTR) {
      std::clearerr(in);
      continue;
    }
    if (errno == EBADF && text.empty()) break;  // no standard input at all
    throw std::runtime_error(std::string("Unable to read the report from standard input: ") +
                             std::strerror(errno));
  }
  return text;
}

std::string read_report_text() { return read_stream_text(stdin); }
