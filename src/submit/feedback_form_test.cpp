#include "submit/feedback_form.h"

#include <string>

#include <gtest/gtest.h>

#include "base/error_report.h"
#include "support/temp_tree.h"

namespace {

std::string repeated(const std::string& pattern, std::size_t times) {
  std::string out;
  out.reserve(pattern.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += pattern;
  return out;
}

TEST(EscapeFormValue, EscapesEveryByteButUnreserved) {
  std::string every_byte;
  // The counter is an int because a byte would wrap from 255 to 0 and never end the loop.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const struct {
    // Values that contain a NUL are built with an explicit length, since a plain literal would
    // stop at the NUL and the case would test a shorter value.
    std::string value;
    std::string want;
  } cases[] = {
      {"", ""},
      {"1", "1"},
      {"caf\xc3\xa9 & co=1+1 ~ok/", "caf%C3%A9%20%26%20co%3D1%2B1%20~ok%2F"},
      {"line\r\n", "line%0D%0A"},
      {std::string("a\0b", 3), "a%00b"},
      {std::string(1, '\0'), "%00"},
      {"Disk full: 100% used\n", "Disk%20full%3A%20100%25%20used%0A"},
      {"AZaz09-._~", "AZaz09-._~"},
      {every_byte,
       "%00%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%14%15%16%17%18%19%1A%1B%1C%1D"
       "%1E%1F%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40ABCDEFGHI"
       "JKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~%7F%80%81%82%83%84%85"
       "%86%87%88%89%8A%8B%8C%8D%8E%8F%90%91%92%93%94%95%96%97%98%99%9A%9B%9C%9D%9E%9F%A0%A1%A2%A3"
       "%A4%A5%A6%A7%A8%A9%AA%AB%AC%AD%AE%AF%B0%B1%B2%B3%B4%B5%B6%B7%B8%B9%BA%BB%BC%BD%BE%BF%C0%C1"
       "%C2%C3%C4%C5%C6%C7%C8%C9%CA%CB%CC%CD%CE%CF%D0%D1%D2%D3%D4%D5%D6%D7%D8%D9%DA%DB%DC%DD%DE%DF"
       "%E0%E1%E2%E3%E4%E5%E6%E7%E8%E9%EA%EB%EC%ED%EE%EF%F0%F1%F2%F3%F4%F5%F6%F7%F8%F9%FA%FB%FC%FD"
       "%FE%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_form_value(c.value), c.want) << c.value;
}

// Large values are escaped in pieces; the pieces must join without a byte
// lost, doubled or split, whatever the size, and also past libcurl's cap
// of 24,000,000 output bytes for one call.
TEST(EscapeFormValue, LargeValuesAreEscapedWhole) {
  // The sizes sit around the 65,536-byte slice: 21845 repeats of 3 bytes are 65,535, the tail "z"
  // fills the slice exactly, and "z " leaves its space to a second call. As 65,536 is no multiple
  // of 3, later slices begin at another place in the pattern. 3 << 20 repeats are 9 MiB, or
  // 28,311,552 bytes once escaped.
  const struct {
    const char* name;
    std::string pattern, pattern_escaped;
    std::size_t repeats;
    std::string tail, tail_escaped;  // makes the size odd where it matters
  } cases[] = {
      {"mixed, 64 KiB - 1", "a \xff", "a%20%FF", 21845, "", ""},
      {"mixed, 64 KiB", "a \xff", "a%20%FF", 21845, "z", "z"},
      {"mixed, 64 KiB + 1", "a \xff", "a%20%FF", 21845, "z ", "z%20"},
      {"mixed, 1 MiB + 7", "\n~%", "%0A~%25", 349527, "!!", "%21%21"},
      {"all escaped, 9 MiB (27 MiB escaped)", std::string("\x80\0\x7f", 3), "%80%00%7F", 3 << 20,
       "", ""},
      {"none escaped, 24,000,000 bytes", "x-9", "x-9", 8000000, "", ""},
  };
  for (const auto& c : cases) {
    const std::string escaped = escape_form_value(repeated(c.pattern, c.repeats) + c.tail);
    const std::string want = repeated(c.pattern_escaped, c.repeats) + c.tail_escaped;
    // Compared as a bool: a failing EXPECT_EQ would print megabytes.
    EXPECT_EQ(escaped.size(), want.size()) << c.name;
    EXPECT_TRUE(escaped == want) << c.name;
  }
}

// Members are constructed in declaration order, so the ScopedRegistry is in place before the
// ErrorReport is made and outlives it.
struct FormTest : ::testing::Test {
  ScopedRegistry registry;
  ErrorReport report;
};

// Shows both treatments of an empty value: product_revision and microupdate_version stay as bare
// keys, while product_branch, level_id and group_id leave no trace.
TEST_F(FormTest, TheDocumentedExample) {
  EXPECT_EQ(
      build_feedback_form(report, "Windows 10.0.19041", "2", "", "Disk full: 100% used\n").text,
      "protocol_version=1&product_id=1&product_version=unknown&product_build=unknown&"
      "product_revision=&microupdate_version=&platform_id=2&os_version=Windows%2010.0.19041&"
      "platform_arch_id=2&content_type_id=1&content=Disk%20full%3A%20100%25%20used%0A");
}

TEST_F(FormTest, OptionalPairsInTheirPlaces) {
  report.product_version = "18.0 beta";
  report.product_build = "1800";
  report.product_revision = "r/1";
  report.microupdate_version = "vantrell-18.0-2";
  report.product_branch = "main";
  report.content_type_id = "4";
  report.level_id = "2";
  EXPECT_EQ(build_feedback_form(report, "", "1", "group 1", "").text,
            "protocol_version=1&product_id=1&product_version=18.0%20beta&product_build=1800&"
            "product_revision=r%2F1&microupdate_version=vantrell-18.0-2&product_branch=main&"
            "platform_id=2&os_version=&platform_arch_id=1&content_type_id=4&level_id=2&"
            "group_id=group%201&content=");
}

TEST_F(FormTest, ALargeReportEndsTheForm) {
  // 300,000 bytes, so the content takes five slices on its way into the form.
  const std::string content = repeated("a \xff", 100000);
  const std::string text = build_feedback_form(report, "", "2", "", content).text;
  const std::string want_end = "&content_type_id=1&content=" + repeated("a%20%FF", 100000);
  // Must stop the test here: with a shorter text the subtraction below would wrap around to a huge
  // position.
  ASSERT_GE(text.size(), want_end.size());
  EXPECT_TRUE(text.compare(text.size() - want_end.size(), want_end.size(), want_end) == 0);
}

}  // namespace
