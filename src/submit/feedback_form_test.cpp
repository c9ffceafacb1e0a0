#include "submit/feedback_form.h"

#include <string>

#include <gtest/gtest.h>

#include "run/error_report.h"
#include "testing/temp_tree.h"

namespace {

std::string reference_escape(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TEST(EscapeFormValue, EscapesEveryByteButUnreserved) {
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"", ""},
      {"1", "1"},
      {"caf\xc3\xa9 & co=1+1 ~ok/", "caf%C3%A9%20%26%20co%3D1%2B1%20~ok%2F"},
      {"line\r\n", "line%0D%0A"},
      {std::string("a\0b", 3), "a%00b"},
      {"Disk full: 100% used\n", "Disk%20full%3A%20100%25%20used%0A"},
      {"AZaz09-._~", "AZaz09-._~"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_form_value(c.value), c.want) << c.value;

  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(escape_form_value(all), reference_escape(all));
}

TEST(EscapeFormValue, ValuesPastTheLibraryCapAreEscapedWhole) {
  // 9 MiB that all need escaping give 27 MiB, more than one libcurl call
  // may produce.
  std::string value(9 << 20, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(0x80 | (i * 7 % 128));
  const std::string escaped = escape_form_value(value);
  ASSERT_EQ(escaped.size(), value.size() * 3);
  EXPECT_TRUE(escaped == reference_escape(value));
}

struct FormTest : ::testing::Test {
  ScopedRegistry registry;
  ErrorReport report;
};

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

}  // namespace
