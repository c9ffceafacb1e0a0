#include "submit/throttle.h"

#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "base/error_report.h"
#include "stand_in_hooks.h"
#include "support/temp_tree.h"

namespace fs = boost::filesystem;

namespace {

TEST(ThrottleWindow, BlocksUpTo1800SecondsAfterTheLastWrite) {
  const std::int64_t last = 1700000000;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t now, last_write;
    bool blocks;
  } cases[] = {
      {last, last, true},
      {last + 1800, last, true},
      {last + 1801, last, false},
      {last - 86400, last, true},  // last write in the future (clock set back)
      {last + 86400, last, false},
      {0, max, true},
      {max, max - 1800, true},
      {max, max - 1801, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(throttle_window_blocks(c.now, c.last_write), c.blocks)
        << "now " << c.now << " last write " << c.last_write;
  }
}

struct ThrottleTest : ::testing::Test {
  ScopedRegistry registry;
  ErrorReport report;
  fs::path lock = report.temp_dir / "glitchpost.lock";
  void set_age(std::time_t seconds) { fs::last_write_time(lock, std::time(nullptr) - seconds); }
};

TEST_F(ThrottleTest, LockStates) {
  EXPECT_FALSE(is_throttled(report)) << "no temp_dir";
  fs::create_directory(report.temp_dir);
  EXPECT_FALSE(is_throttled(report)) << "no lock file";
  fs::ofstream(lock).close();
  EXPECT_TRUE(is_throttled(report)) << "fresh";
  set_age(1790);
  EXPECT_TRUE(is_throttled(report)) << "inside the window";
  set_age(1900);
  EXPECT_FALSE(is_throttled(report)) << "stale";
  set_age(-3600);
  EXPECT_TRUE(is_throttled(report)) << "in the future";
}

TEST_F(ThrottleTest, RenewalWithoutTempDirCreatesNothing) {
  renew_throttle_lock(report);
  EXPECT_FALSE(fs::exists(report.temp_dir));
}

TEST_F(ThrottleTest, RenewalLeavesAFreshEmptyFile) {
  fs::create_directory(report.temp_dir);
  renew_throttle_lock(report);
  ASSERT_TRUE(fs::is_regular_file(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);

  { fs::ofstream(lock) << "left over"; }
  set_age(7200);
  renew_throttle_lock(report);
  EXPECT_EQ(fs::file_size(lock), 0u);
  EXPECT_LE(std::time(nullptr) - fs::last_write_time(lock), 5);
  EXPECT_TRUE(is_throttled(report));

  // An empty stale file is renewed too: its time must move.
  set_age(7200);
  renew_throttle_lock(report);
  EXPECT_LE(std::time(nullptr) - fs::last_write_time(lock), 5);
}

// A stale tree is moved aside and removed there; where it will not move (on
// Windows a file open inside it is enough) it is removed where it stands.
TEST_F(ThrottleTest, DirectoryAtTheLockPathIsReplaced) {
  for (const bool moves : {true, false}) {
    // What Windows answers for a directory with a file open inside it.
    if (!moves) stand_in_refuse_move = [](LPCWSTR) -> DWORD { return EACCES; };
    fs::create_directories(lock / "sub");
    { fs::ofstream(lock / "sub" / "file") << "x"; }
    set_age(60);
    EXPECT_TRUE(is_throttled(report)) << "the directory's own time counts";
    set_age(7200);
    EXPECT_FALSE(is_throttled(report));
    renew_throttle_lock(report);
    stand_in_refuse_move = nullptr;
    ASSERT_TRUE(fs::is_regular_file(lock)) << moves;
    EXPECT_EQ(fs::file_size(lock), 0u) << moves;
    EXPECT_TRUE(is_throttled(report)) << moves;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(report.temp_dir)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"glitchpost.lock"}) << moves;
    fs::remove(lock);
  }
}

}  // namespace
