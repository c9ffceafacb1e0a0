#include "run/report_text.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd != -1) close(fd);
  }
};

std::string joined(const ReportText& text) {
  std::string whole;
  for (const std::string& piece : text.pieces) whole += piece;
  return whole;
}

ReportText file_text(const std::string& bytes) {
  std::unique_ptr<std::FILE, FileClose> file(std::tmpfile());
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::fflush(file.get());
  lseek(fileno(file.get()), 0, SEEK_SET);
  return read_descriptor_text(fileno(file.get()), false);
}

std::string from_file(const std::string& bytes) { return joined(file_text(bytes)); }

// Bytes written to the pipe whose end this is that no read has taken yet.
int unread_bytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Reads what a writer thread puts into a pipe piece by piece, each piece only
// once a read has taken the one before, so that every piece boundary is also
// a read boundary and every read lands in a buffer that earlier reads wrote.
// (The wait on a non-blocking descriptor is the stand-in's `_read`, tested
// deterministically in stand_in_test.cpp.)
ReportText pipe_text(const std::vector<std::string>& pieces, bool cr_lf) {
  int ends[2];
  if (pipe(ends) != 0) throw std::runtime_error("pipe");
  Fd reader{ends[0]};
  std::thread writer([&pieces, fd = ends[1]] {
    for (const std::string& piece : pieces) {
      while (unread_bytes(fd) > 0) std::this_thread::yield();
      for (std::size_t at = 0; at < piece.size();) {
        const ssize_t n = write(fd, piece.data() + at, piece.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    }
    while (unread_bytes(fd) > 0) std::this_thread::yield();
    close(fd);
  });
  ReportText text;
  try {
    text = read_descriptor_text(reader.fd, cr_lf);
  } catch (...) {
    writer.join();
    throw;
  }
  writer.join();
  return text;
}

std::string from_pipe(const std::vector<std::string>& pieces, bool cr_lf) {
  return joined(pipe_text(pieces, cr_lf));
}

TEST(ReadDescriptorText, KeepsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string large(5 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& bytes : {std::string(),
                                   std::string("a\r\nb\0c\x1a"
                                               "d",
                                               8),
                                   all, large}) {
    EXPECT_TRUE(from_file(bytes) == bytes) << "file of " << bytes.size() << " bytes";
    EXPECT_TRUE(from_pipe({bytes}, false) == bytes) << "pipe, " << bytes.size() << " bytes";
  }
}

TEST(ReadDescriptorText, GrowsAcrossManyReads) {
  // Pieces around the first read's size and its doublings.
  std::vector<std::string> pieces;
  std::string whole;
  for (std::size_t size : {1u, 16383u, 16385u, 70000u, 1u << 20, 3u}) {
    pieces.emplace_back(size, static_cast<char>('a' + pieces.size()));
    whole += pieces.back();
  }
  EXPECT_TRUE(from_pipe(pieces, false) == whole);
}

// The layout that keeps a report from being held twice: a file in one piece
// of its size, a pipe in pieces that never exceed 1 MiB (so that the unused
// end of the last one stays small), none of them empty unless the text is.
TEST(ReadDescriptorText, PiecesOfAFileAndOfAPipe) {
  const std::string five_mib(5 << 20, 'q');
  const ReportText file = file_text(five_mib);
  ASSERT_EQ(file.pieces.size(), 1u);
  EXPECT_EQ(file.pieces[0].size(), five_mib.size());
  // The file's size and the byte that finds its end: never regrown.
  EXPECT_LE(file.pieces[0].capacity(), five_mib.size() + 1);

  const ReportText pipe = pipe_text({five_mib}, false);
  EXPECT_TRUE(joined(pipe) == five_mib);
  EXPECT_GE(pipe.pieces.size(), 5u);
  std::size_t held = 0;
  for (const std::string& piece : pipe.pieces) {
    EXPECT_FALSE(piece.empty());
    EXPECT_LE(piece.capacity(), std::size_t{1} << 20);
    held += piece.capacity();
  }
  EXPECT_LE(held, five_mib.size() + (std::size_t{1} << 20));

  EXPECT_EQ(pipe_text({}, false).pieces.size(), 1u);
  EXPECT_EQ(file_text("").pieces.size(), 1u);
}

TEST(ReadDescriptorText, AReadErrorIsNotAShortReport) {
  // Neither a directory nor a descriptor open for writing only can be read:
  // that must not pass for an empty report.
  Fd directory{open(".", O_RDONLY | O_DIRECTORY)};
  ASSERT_NE(directory.fd, -1);
  EXPECT_THROW(read_descriptor_text(directory.fd, false), std::runtime_error);
  std::unique_ptr<std::FILE, FileClose> file(std::tmpfile());
  Fd write_only{open(("/proc/self/fd/" + std::to_string(fileno(file.get()))).c_str(), O_WRONLY)};
  ASSERT_NE(write_only.fd, -1);
  EXPECT_THROW(read_descriptor_text(write_only.fd, false), std::runtime_error);
}

struct LineEndCase {
  const char* name;
  std::string input;
  std::string expected;
};

const LineEndCase kLineEndCases[] = {
    {"nothing to do", "plain", "plain"},
    {"CR LF pairs", "a\r\nb\r\n", "a\nb\n"},
    {"only pairs", "\r\n\r\n\r\n", "\n\n\n"},
    {"lone CRs stay", "a\rb\r", "a\rb\r"},
    {"CR CR LF", "a\r\r\nb", "a\r\nb"},
    {"LF CR", "a\n\rb", "a\n\rb"},
    {"CR at the very end", "end\r", "end\r"},
    {"CR LF LF", "\r\n\n", "\n\n"},
    {"NUL and Ctrl-Z are text", std::string("\0\r\n\x1a\r\n\x1a", 7),
     std::string("\0\n\x1a\n\x1a", 5)},
};

TEST(CrLfToLf, WholeAndSplitAtEveryPoint) {
  for (const LineEndCase& c : kLineEndCases) {
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      // The second part arrives behind what the first became.
      std::string buffer = c.input.substr(0, split);
      std::size_t end = cr_lf_to_lf(&buffer[0], 0, buffer.size());
      buffer.resize(end);
      buffer += c.input.substr(split);
      end = cr_lf_to_lf(&buffer[0], end, buffer.size());
      buffer.resize(end);
      EXPECT_EQ(buffer, c.expected) << c.name << ", split after " << split << " bytes";
    }
  }
}

TEST(ReadDescriptorText, CrLfPairsSplitBetweenReads) {
  EXPECT_EQ(from_pipe({"a\r", "\nb\r", "\r", "\nc\r"}, true), "a\nb\r\nc\r");
  // The text shrinks where each read lands, and bytes of earlier reads stay
  // behind it: the lone CR must not be paired with the stale LF after it.
  EXPECT_EQ(from_pipe({"\r\n\r\n", "\r", "z"}, true), "\n\n\rz");
  EXPECT_EQ(from_pipe({"a\r", "\nb\r", "\r", "\nc\r"}, false), "a\r\nb\r\r\nc\r");
  std::string big(16383, 'x');
  EXPECT_EQ(from_file(big + "\r\n\r\n"), big + "\r\n\r\n");
  // The first read fills the first piece (16 KiB) to its last byte, a CR;
  // the LF that pairs with it starts the next piece.
  EXPECT_EQ(from_pipe({big + "\r", "\n" + big + "\r\n"}, true), big + "\n" + big + "\n");
  EXPECT_EQ(from_pipe({big + "\r", "\r\n"}, true), big + "\r\n");
  EXPECT_EQ(from_pipe({big + "\r", "x\n"}, true), big + "\rx\n");
  EXPECT_EQ(from_pipe({big + "\r", "\n"}, true), big + "\n");
  EXPECT_EQ(from_pipe({big + "\r", "\n"}, false), big + "\r\n");
}

}  // namespace
