#include "run/report_text.h"

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string round_trip(const std::string& bytes) {
  std::unique_ptr<std::FILE, FileClose> file(std::tmpfile());
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::rewind(file.get());
  return read_stream_text(file.get());
}

TEST(ReadStreamText, KeepsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string large(5 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& bytes : {std::string(), std::string("a\r\nb\0c", 6), all, large}) {
    EXPECT_TRUE(round_trip(bytes) == bytes) << "size " << bytes.size();
  }
}

TEST(ReadStreamText, ReadErrorIsNotAShortReport) {
  // Standard input redirected from a directory cannot be read: that must not
  // pass for an empty report.
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(".", "r"));
  ASSERT_TRUE(file);
  EXPECT_THROW(read_stream_text(file.get()), std::runtime_error);
}

}  // namespace
