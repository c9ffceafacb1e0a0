#include "submit/throttle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "base/error_report.h"
#include "stand_in_hooks.h"
#include "support/temp_tree.h"

namespace fs = boost::filesystem;

// Boost.Filesystem removes every entry of a tree with unlinkat, relative to
// the directory it opened. Defined here, in the test program, it first asks
// this hook, which answers as another process could make the removal fail
// (an errno value; 0 removes).
int (*before_unlinkat)(const char* name) = nullptr;

extern "C" int unlinkat(int directory, const char* name, int flags) noexcept {
  if (before_unlinkat != nullptr) {
    if (const int error = before_unlinkat(name)) {
      errno = error;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_unlinkat, directory, name, flags));
}

namespace {

TEST(ThrottleWindow, BlocksUpTo1800SecondsAfterTheLastWrite) {
  const std::int64_t last = 1700000000;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The last three rows sit at the overflow guard. A last write of max blocks before any addition;
  // max - 1800 still adds up to exactly max, so now = max blocks; max - 1801 ends at max - 1,
  // which max has passed.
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

// Members initialise in declaration order, and lock is built from report.temp_dir, so report must
// stay above it.
struct ThrottleTest : ::testing::Test {
  ScopedRegistry registry;
  ErrorReport report;
  fs::path lock = report.temp_dir / "glitchpost.lock";
  // Needs an existing lock, because this overload throws on failure. A negative age puts the time
  // in the future: -3600 means one hour ahead.
  void set_age(std::time_t seconds) { fs::last_write_time(lock, std::time(nullptr) - seconds); }
};

TEST_F(ThrottleTest, LockStates) {
  EXPECT_FALSE(is_throttled(report)) << "no temp_dir";
  fs::create_directory(report.temp_dir);
  EXPECT_FALSE(is_throttled(report)) << "no lock file";
  fs::ofstream(lock).close();
  EXPECT_TRUE(is_throttled(report)) << "fresh";
  // Ten seconds short of the window, because is_throttled reads the clock again later and a slow
  // run must not cross 1800.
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
  // Set after the stream is closed, since writing would move the time back to now.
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
    if (!moves)
      stand_in_before_move = [](LPCWSTR, LPCWSTR, DWORD flags) -> DWORD {
        return flags == 0 ? EACCES : 0;
      };
    fs::create_directories(lock / "sub");
    { fs::ofstream(lock / "sub" / "file") << "x"; }
    set_age(60);
    EXPECT_TRUE(is_throttled(report)) << "the directory's own time counts";
    set_age(7200);
    EXPECT_FALSE(is_throttled(report));
    renew_throttle_lock(report);
    stand_in_before_move = nullptr;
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

// --- The renewal's steps, as other processes meet them ----------------------

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The renewal's bound, and how far past it a renewal may end.
constexpr auto kBound = std::chrono::seconds(5);
constexpr auto kPastBound = std::chrono::seconds(2);
// What fails at once takes far less: a renewal that waits for it takes the
// bound.
constexpr auto kAtOnce = std::chrono::seconds(1);
// Far more tries than any renewal makes within its bound. The interference
// stops after as many, so that a renewal that would never end ends, and its
// row fails on the count.
constexpr int kEndless = 2000;

// What another process does at the stand-in's seams and at Boost's removal:
// to the first `...s` calls (kEndless: to every one), and what it met.
struct Interference {
  fs::path lock;
  // The rename of a fresh file over the lock path.
  int rename_refusal = 0, rename_refusals = 0;
  int fresh_removals = 0;  // the fresh file removed just before
  int plantings = 0;       // a directory put at the lock path just before
  // Every move aside; every new name.
  int move_refusal = 0;
  int create_refusal = 0;
  // The rename and the open for the renewal in place refused as a hold.
  Clock::time_point held_until;
  // The removal of an entry named "held" inside a stale tree fails; the
  // removal of one named "slow" takes until `slow_until`.
  int removal_failure = 0, removal_failures = 0;
  Clock::time_point slow_until;

  std::vector<Clock::time_point> renames;
  int failed_removals = 0;
};

Interference interference;

// One call more of `left`: whether to interfere with it.
bool take_one(int& left) {
  if (left == 0) return false;
  --left;
  return true;
}

DWORD before_move(LPCWSTR existing_name, LPCWSTR new_name, DWORD flags) {
  Interference& it = interference;
  if (flags == 0) return static_cast<DWORD>(it.move_refusal);
  if (fs::path(new_name) != it.lock) return 0;
  it.renames.push_back(Clock::now());
  if (static_cast<int>(it.renames.size()) > kEndless) return 0;
  if (take_one(it.fresh_removals)) fs::remove(existing_name);
  if (take_one(it.plantings)) {
    boost::system::error_code planted;
    fs::create_directory(it.lock, planted);
  }
  if (Clock::now() < it.held_until) return ERROR_SHARING_VIOLATION;
  return take_one(it.rename_refusals) ? static_cast<DWORD>(it.rename_refusal) : 0;
}

DWORD before_open(LPCWSTR name, DWORD access, DWORD disposition) {
  Interference& it = interference;
  if (disposition == CREATE_NEW) return static_cast<DWORD>(it.create_refusal);
  if (access == GENERIC_WRITE && fs::path(name) == it.lock && Clock::now() < it.held_until) {
    return ERROR_SHARING_VIOLATION;
  }
  return 0;
}

int removal_of(const char* name) {
  Interference& it = interference;
  const std::string entry = fs::path(name).filename().string();
  if (entry == "slow" && Clock::now() < it.slow_until) std::this_thread::sleep_until(it.slow_until);
  if (entry != "held" || it.failed_removals >= kEndless || !take_one(it.removal_failures)) return 0;
  ++it.failed_removals;
  return it.removal_failure;
}

struct RenewalTest : ThrottleTest {
  RenewalTest() {
    fs::create_directory(report.temp_dir);
    interference = Interference();
    interference.lock = lock;
    stand_in_before_move = before_move;
    stand_in_before_open = before_open;
    before_unlinkat = removal_of;
  }
  ~RenewalTest() override {
    stand_in_before_move = nullptr;
    stand_in_before_open = nullptr;
    before_unlinkat = nullptr;
  }

  void make_stale_file() {
    fs::ofstream(lock).close();
    set_age(7200);
  }
  void make_stale_tree() {
    fs::create_directories(lock / "sub");
    for (const char* name : {"sub/held", "sub/slow", "note"}) fs::ofstream(lock / name) << name;
    set_age(7200);
  }

  // The renewal's failure text (empty when it renewed) and how long it took.
  struct Outcome {
    std::string failure;
    Clock::duration took;
  };
  Outcome renew() {
    const auto started = Clock::now();
    began = std::time(nullptr);
    Outcome outcome;
    try {
      renew_throttle_lock(report);
    } catch (const std::runtime_error& error) {
      outcome.failure = error.what();
    }
    outcome.took = Clock::now() - started;
    return outcome;
  }

  std::string unable_to_create(int error) const {
    return "Unable to create the throttle lock file \"" + lock.string() +
           "\": " + std::strerror(error);
  }
  // An empty lock file written during the last renewal (file times come
  // from a coarser clock: a second either side), and no other name in
  // PrivateTemp.
  void expect_renewed(const std::string& scenario) const {
    ASSERT_TRUE(fs::is_regular_file(lock)) << scenario;
    EXPECT_EQ(fs::file_size(lock), 0u) << scenario;
    const std::time_t written = fs::last_write_time(lock);
    EXPECT_GE(written, began - 1) << scenario;
    EXPECT_LE(written, std::time(nullptr) + 1) << scenario;
    EXPECT_EQ(names_in_temp_dir(), std::vector<std::string>{"glitchpost.lock"}) << scenario;
  }
  std::vector<std::string> names_in_temp_dir() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(report.temp_dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::time_t began = 0;  // when the last renewal began
};

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Another program holds the lock file open for 1.5 s: the renewal tries again
// and again, first after about a millisecond, each wait up to twice the last,
// none longer than 0.2 s, so that it neither spins nor notices the end late.
TEST_F(RenewalTest, AHoldIsTriedAgainWithGrowingWaitsUpToACeiling) {
  make_stale_file();
  const auto released = Clock::now() + milliseconds(1500);
  interference.held_until = released;
  const Outcome outcome = renew();
  ASSERT_EQ(outcome.failure, "");
  expect_renewed("held for 1.5 s");
  const auto& tries = interference.renames;
  ASSERT_GE(tries.size(), 2u);
  Clock::duration longest{};
  for (std::size_t i = 1; i < tries.size(); ++i)
    longest = std::max(longest, tries[i] - tries[i - 1]);
  // Waits of 0.5-1, 1-2, ... 100-200 ms: about 20 tries in 1.5 s.
  EXPECT_GE(tries.size(), 10u) << "too few tries: the waits grow too fast or start too long";
  EXPECT_LE(tries.size(), 60u) << "too many tries: the waits do not grow";
  EXPECT_LT(longest, milliseconds(450)) << "a wait of " << seconds(longest) << " s";
  EXPECT_LT(Clock::now() - released, milliseconds(450)) << "the hold's end noticed late";
}

// Someone else removes each fresh file before it is renamed (a cleaner of
// new names): a new one is made after a wait, as every retry is, until the
// bound.
TEST_F(RenewalTest, AFreshFileSomeoneElseRemovedIsMadeAgainAfterAWait) {
  for (const int removals : {3, kEndless}) {
    const std::string scenario = std::to_string(removals) + " removals";
    make_stale_file();
    interference.fresh_removals = removals;
    interference.renames.clear();
    const Outcome outcome = renew();
    if (removals < kEndless) {
      EXPECT_EQ(outcome.failure, "") << scenario;
      expect_renewed(scenario);
      continue;
    }
    EXPECT_EQ(outcome.failure, unable_to_create(ENOENT)) << scenario;
    EXPECT_GE(outcome.took, kBound) << scenario;
    EXPECT_LT(outcome.took, kBound + kPastBound) << scenario;
    EXPECT_LE(interference.renames.size(), 100u) << scenario << ": new files made without a wait";
    EXPECT_EQ(names_in_temp_dir(), std::vector<std::string>{"glitchpost.lock"}) << scenario;
  }
}

// Another account puts a directory at the lock path again before every
// rename, with no gap: the renewal removes it each time (moved aside or, when
// it will not move, where it stands), waits, and gives up at the bound.
TEST_F(RenewalTest, AnEntryPlantedAgainAndAgainIsGivenUpAtTheBound) {
  for (const bool moves : {true, false}) {
    interference.move_refusal = moves ? 0 : EACCES;
    interference.plantings = kEndless;
    interference.renames.clear();
    const Outcome outcome = renew();
    EXPECT_EQ(outcome.failure, unable_to_create(EACCES)) << moves;
    EXPECT_GE(outcome.took, kBound) << moves;
    EXPECT_LT(outcome.took, kBound + kPastBound) << moves;
    EXPECT_LE(interference.renames.size(), 100u) << moves << ": tries without a wait";
    fs::remove_all(lock);
    EXPECT_EQ(names_in_temp_dir(), std::vector<std::string>{}) << moves;
  }
}

// The removal of a stale tree this run moved aside ends past the bound: the
// rename it was made for is still tried, once.
TEST_F(RenewalTest, ARemovalThatEndsPastTheBoundStillOwesItsRename) {
  make_stale_tree();
  interference.slow_until = Clock::now() + kBound + milliseconds(200);
  const Outcome outcome = renew();
  EXPECT_EQ(outcome.failure, "");
  EXPECT_GE(outcome.took, kBound);
  expect_renewed("a slow removal");
}

// The removal of a stale tree fails, moved aside or where it stands: a
// failure that may pass (an entry another program holds open inside) is
// tried again after a wait until the bound; one that stays is reported at
// once, naming where the tree now is.
TEST_F(RenewalTest, ARemovalThatFailsIsTriedAgainOnlyWhenTheFailureMayPass) {
  const struct {
    int error, failures;
    const char* what;
  } cases[] = {
      {ERROR_SHARING_VIOLATION, 3, "held for a moment"},
      {ERROR_SHARING_VIOLATION, kEndless, "held for good"},
      {EPERM, kEndless, "protected"},
  };
  for (const bool moves : {true, false}) {
    for (const auto& c : cases) {
      const std::string scenario = std::string(c.what) + (moves ? ", moved aside" : ", in place");
      make_stale_tree();
      interference.move_refusal = moves ? 0 : EACCES;
      interference.removal_failure = c.error;
      interference.removal_failures = c.failures;
      interference.failed_removals = 0;
      const Outcome outcome = renew();
      if (c.failures < kEndless) {
        EXPECT_EQ(outcome.failure, "") << scenario;
        expect_renewed(scenario);
        fs::remove(lock);
        continue;
      }
      const std::vector<std::string> left = names_in_temp_dir();
      ASSERT_EQ(left.size(), 1u) << scenario;
      const fs::path tree = report.temp_dir / left[0];
      EXPECT_EQ(outcome.failure,
                "Unable to remove \"" + tree.string() + "\": " + std::strerror(c.error))
          << scenario;
      EXPECT_EQ(tree == lock, !moves) << scenario << ": " << tree;
      EXPECT_TRUE(fs::exists(tree / "sub" / "held")) << scenario;
      if (c.error == EPERM) {
        EXPECT_LT(outcome.took, kAtOnce) << scenario << ": waited for what stays";
      } else {
        EXPECT_GE(outcome.took, kBound) << scenario;
        EXPECT_LT(outcome.took, kBound + kPastBound) << scenario;
        EXPECT_LT(interference.failed_removals, 100) << scenario << ": tries without a wait";
      }
      before_unlinkat = nullptr;
      fs::remove_all(tree);
      before_unlinkat = removal_of;
    }
  }
}

// The rename is refused and the lock entry will not move aside, so it is
// removed where it stands; then nothing stands there any more. A refusal
// that is a hold (on Windows a deletion still pending) is waited for; any
// other is reported at once with the rename's reason, and a lock file that is
// a plain file is not renewed in place for it.
TEST_F(RenewalTest, ARefusedRenameWithNothingLeftToRemove) {
  const struct {
    bool stale_file;
    int refusal, refusals;
    const char* what;
  } cases[] = {
      {false, EACCES, 3, "a hold for a moment"},
      {false, EACCES, kEndless, "a hold for good"},
      {false, EXDEV, kEndless, "no hold"},
      {true, EXDEV, kEndless, "no hold, a plain file at the lock path"},
  };
  for (const auto& c : cases) {
    if (c.stale_file) make_stale_file();
    interference.move_refusal = EACCES;
    interference.rename_refusal = c.refusal;
    interference.rename_refusals = c.refusals;
    interference.renames.clear();
    const Outcome outcome = renew();
    if (c.refusals < kEndless) {
      EXPECT_EQ(outcome.failure, "") << c.what;
      expect_renewed(c.what);
      fs::remove(lock);
      continue;
    }
    EXPECT_EQ(outcome.failure, unable_to_create(c.refusal)) << c.what;
    if (c.refusal == EACCES) {
      EXPECT_GE(outcome.took, kBound) << c.what;
      EXPECT_LT(outcome.took, kBound + kPastBound) << c.what;
      EXPECT_LE(interference.renames.size(), 100u) << c.what << ": tries without a wait";
    } else {
      EXPECT_LT(outcome.took, kAtOnce) << c.what << ": waited for what stays";
    }
    EXPECT_EQ(names_in_temp_dir(), std::vector<std::string>{}) << c.what;
  }
}

// No new name can be made in PrivateTemp and another program holds the lock
// file for a moment: the renewal in place waits for it.
TEST_F(RenewalTest, WithoutANewNameAHeldLockIsWaitedFor) {
  make_stale_file();
  interference.create_refusal = EACCES;
  interference.held_until = Clock::now() + milliseconds(300);
  const Outcome outcome = renew();
  EXPECT_EQ(outcome.failure, "");
  expect_renewed("held, no new name");
}

}  // namespace
