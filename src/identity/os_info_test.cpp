/*
 * Checks the version text on both sides of the build threshold, with no system query.
 */
#include "identity/os_info.h"

#include <gtest/gtest.h>

namespace {

// Builds 14393 and 14394 pin the boundary; 10.1.0 and 11.0.0 show the build despite its being 0,
// and the largest 32-bit values must print unsigned.
TEST(FormatOsVersion, BuildShownFromWindows10Build14394) {
  const struct {
    std::uint32_t major, minor, build;
    const char* want;
  } cases[] = {
      {6, 1, 7601, "Windows 6.1"},
      {6, 3, 9600, "Windows 6.3"},
      {10, 0, 14393, "Windows 10.0"},
      {10, 0, 14394, "Windows 10.0.14394"},
      {10, 0, 19041, "Windows 10.0.19041"},
      {10, 1, 0, "Windows 10.1.0"},
      {11, 0, 0, "Windows 11.0.0"},
      {4294967295u, 0, 4294967295u, "Windows 4294967295.0.4294967295"},
      {0, 0, 0, "Windows 0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_os_version(c.major, c.minor, c.build), c.want) << c.want;
  }
}

}  // namespace
