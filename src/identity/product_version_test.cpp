/*
 * Checks version discovery at three levels. Table tests feed the two parsers plain text, file
 * tests run read_trimmed_file on a temporary tree that includes a device and a FIFO, and the
 * discovery tests construct an ErrorReport, whose constructor runs the whole discovery against the
 * registry values and product files each test has set up. Those values and files must therefore be
 * in place before the record is constructed.
 */
#include "identity/product_version.h"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "base/error_report.h"
#include "support/temp_tree.h"

namespace {

// Each row gives the registry version, the file text and the expected version and build. The match
// is exact: "18.0.34 " with its trailing space differs from the token "18.0.34", so the file is
// ignored. Only spaces separate tokens, so a newline or tab stays inside a single token that
// serves as both version and build.
TEST(VersionFromFile, RegistryVersionWinsUnlessTheFileAgrees) {
  const struct {
    const char* registry;
    const char* file;
    const char* version;
    const char* build;
  } cases[] = {
      {"", "", "", ""},
      {"18.0.34", "", "18.0.34", ""},
      {"18.0.34", "18.0.34 Debian 12.0 1800230101.00", "18.0.34", "1800230101.00"},
      {"18.0.34", "18.0.35 Debian 12.0 1800230101.00", "18.0.34", ""},
      {"18.0.34 ", "18.0.34 x 99", "18.0.34 ", ""},
      {"", "18.0.34 Debian 12.0 1800230101.00", "18.0.34", "1800230101.00"},
      {"", "18.0.34", "18.0.34", "18.0.34"},
      {"18.0.34", "18.0.34", "18.0.34", "18.0.34"},
      {"", "18.0.34  build", "18.0.34", "build"},
      {"", "18.0.34\nbuild", "18.0.34\nbuild", "18.0.34\nbuild"},
      {"", "18.0.34\tbuild", "18.0.34\tbuild", "18.0.34\tbuild"},
      {"", "18.0.34 build ", "18.0.34", ""},
  };
  for (const auto& c : cases) {
    VersionAndBuild found = version_from_file(c.registry, c.file);
    EXPECT_EQ(found.version, c.version)
        << "registry '" << c.registry << "' file '" << c.file << "'";
    EXPECT_EQ(found.build, c.build) << "registry '" << c.registry << "' file '" << c.file << "'";
  }
}

// Empty parts count: "18.0.34." has a fourth, empty part and is accepted, while "18..0.34.2" has
// five and puts the empty one into the version. Only the first word is looked at, so a leading
// newline makes that word empty and the row yields nothing.
TEST(ReleaseVersionFromFile, NeedsFourDottedParts) {
  const struct {
    const char* file;
    const char* version;
    const char* microupdate;
  } cases[] = {
      {"18.0.34.2", "18.0.34", "vantrell-18.0.34-2"},
      {"18.0.34.2.7 (Build 1800)", "18.0.34", "vantrell-18.0.34-2.7"},
      {"18..0.34.2", "18..0", "vantrell-18..0-34.2"},
      {"18.0.34.", "18.0.34", "vantrell-18.0.34-"},
      {"18.0.34\tfoo.bar.baz.qux", "", ""},
      {"18.0.34 1.2.3.4", "", ""},
      {"18.0", "", ""},
      {"", "", ""},
      {"\n18.0.34.2", "", ""},
  };
  for (const auto& c : cases) {
    ReleaseVersion release = release_version_from_file(c.file);
    EXPECT_EQ(release.product_version, c.version) << c.file;
    EXPECT_EQ(release.microupdate_version, c.microupdate) << c.file;
  }
}

TEST(ReadTrimmedFile, TrimsTheEndsOnly) {
  TempTree tree;
  tree.write("a", " \r\n main\nline two \r\n\t");
  tree.write("dir/inner", "x");
  EXPECT_EQ(read_trimmed_file(tree.path("a")), "main\nline two");
  EXPECT_EQ(read_trimmed_file(tree.path("missing")), "");
  EXPECT_EQ(read_trimmed_file(tree.path("dir")), "");
  // 3 MiB is 48 times the reader's 64 KiB chunk, so the content has to be joined from many reads.
  std::string large(3 << 20, 'v');
  tree.write("large", large + "\n");
  EXPECT_EQ(read_trimmed_file(tree.path("large")), large);
}

// What a read without a kind check would never finish: a device that never
// ends, and a FIFO whose writer stays open but writes nothing. Each read runs
// in a child that an alarm ends (and, outside the sanitizers, whose memory is
// bounded), so that a read without end fails the row instead of the suite.
[[noreturn]] void read_in_bounds(const std::string& path) {
  ::alarm(3);
#ifndef __SANITIZE_ADDRESS__
  // The shift is done in rlim_t because 1 << 31 does not fit a positive int; the limit is 2 GiB.
  const rlimit memory = {rlim_t{1} << 31, rlim_t{1} << 31};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  // Exit code 0 means the path was treated as absent; any content gives 1, and the alarm's signal
  // is no exit code at all.
  std::exit(read_trimmed_file(path).empty() ? 0 : 1);
}

TEST(ReadTrimmedFileDeathTest, EndlessDeviceOrHeldFifoIsAbsentAtOnce) {
  TempTree tree;
  // The link itself is acceptable to the reader's open; what must be refused is the device it
  // leads to.
  boost::filesystem::create_symlink("/dev/zero", tree.root / "zero");
  const std::string fifo = tree.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read and write mode lets this open succeed without a second process, and holding it open keeps
  // a reader from seeing end of file.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  for (const char* name : {"zero", "fifo"}) {
    EXPECT_EXIT(read_in_bounds(tree.path(name)), ::testing::ExitedWithCode(0), "") << name;
  }
  ::close(writer);
}

struct Discovered {
  std::string version, build, microupdate, revision, branch;
};

// The parameter is never read; it makes the caller hold a ScopedRegistry while the record's
// constructor runs discovery.
Discovered discover(const ScopedRegistry&) {
  ErrorReport report;
  return {report.product_version, report.product_build, report.microupdate_version,
          report.product_revision, report.product_branch};
}

TEST(DiscoverProductVersion, NothingToDiscoverKeepsTheDefaults) {
  ScopedRegistry registry;
  testing::internal::CaptureStderr();
  ErrorReport report;
  // Absent files and values are ordinary empty results, not exceptions, so no step prints a
  // message.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(report.product_version, "unknown");
  EXPECT_EQ(report.product_build, "unknown");
  EXPECT_EQ(report.microupdate_version, "");
  EXPECT_EQ(report.product_revision, "");
  EXPECT_EQ(report.product_branch, "");
  EXPECT_EQ(report.content_type_id, "1");
  EXPECT_EQ(report.level_id, "");
  EXPECT_FALSE(report.dry_run);
  EXPECT_EQ(report.temp_dir, registry.product.root / "PrivateTemp");
}

TEST(DiscoverProductVersion, RegistryAndFilesTogether) {
  ScopedRegistry registry;
  registry.set_config_string("PANEL_VERSION", "18.0.34");
  registry.set_config_string("PRODUCT_VERSION", "17.8.11");
  registry.set_config_string("InstalledPatches", "patch-5");
  registry.product.write("version", "18.0.34 Debian 1800230101.00\n");
  registry.product.write(".revision", " r42 \n");
  registry.product.write(".branch", "\nmain\r\n");
  Discovered d = discover(registry);
  EXPECT_EQ(d.version, "18.0.34");
  EXPECT_EQ(d.build, "1800230101.00");
  EXPECT_EQ(d.microupdate, "patch-5");
  EXPECT_EQ(d.revision, "r42");
  EXPECT_EQ(d.branch, "main");

  // The release file overrides the version, supplies the micro-update level
  // (so InstalledPatches is not used) and never touches the build.
  registry.product.write("etc/vantrell-release", "18.1.2.5 extra\n");
  // A new record is built here, so nothing carries over from the first discovery. The build stays
  // because the version file still matches the registry's "18.0.34", even though the final version
  // is "18.1.2".
  d = discover(registry);
  EXPECT_EQ(d.version, "18.1.2");
  EXPECT_EQ(d.build, "1800230101.00");
  EXPECT_EQ(d.microupdate, "vantrell-18.1.2-5");
}

TEST(DiscoverProductVersion, ProductVersionIsTheSecondChoice) {
  ScopedRegistry registry;
  // An empty value counts like an absent one and lets PRODUCT_VERSION be used.
  registry.set_config_string("PANEL_VERSION", "");
  registry.set_config_string("PRODUCT_VERSION", "17.8.11");
  registry.product.write("version", "18.0.34 1800");
  Discovered d = discover(registry);
  EXPECT_EQ(d.version, "17.8.11");
  // The file's "18.0.34" does not match "17.8.11", so its "1800" is dropped and the default build
  // remains.
  EXPECT_EQ(d.build, "unknown");
}

}  // namespace
