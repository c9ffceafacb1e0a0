#include "submit/throttle.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "base/error_report.h"
#include "base/file_path.h"
#include "submit/lock_file.h"

namespace fs = boost::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kThrottleWindowSeconds = 1800;

fs::path throttle_lock_path(const fs::path& temp_dir) { return temp_dir / "glitchpost.lock"; }

constexpr char kTemporaryPrefix[] = "glitchpost.lock.";
constexpr char kTemporarySuffix[] = ".tmp";

constexpr std::chrono::seconds kRetryBound(5);
// Another run's rename holds the lock file for a moment; an indexer or a
// scanner may hold it for as long as it likes.
constexpr std::chrono::milliseconds kHoldBound(500);
// Among many runs a fixed short wait keeps them colliding.
constexpr std::chrono::microseconds kFirstWait(1000);
constexpr std::chrono::microseconds kLongestWait(200000);

// The text names the path and the system's reason, nothing more (Boost's own
// exceptions append the error's category and number).
[[noreturn]] void fail(const std::string& what, const fs::path& path,
                       const boost::system::error_code& error) {
  throw std::runtime_error(what + " \"" + path.string() + "\": " + error.message());
}

constexpr char kUnableToCreate[] = "Unable to create the throttle lock file";

// Waits drawn at random from the upper half of an interval that doubles up
// to a ceiling, ending at the renewal's bound.
struct Backoff {
  explicit Backoff(Clock::time_point give_up) : give_up(give_up) {}

  // Waits once, never past the bound; false (without waiting) once the bound
  // has passed.
  bool wait() {
    const auto now = Clock::now();
    if (now >= give_up) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(give_up - now);
    std::uniform_int_distribution<long long> pick(interval.count() / 2, interval.count());
    std::this_thread::sleep_for(std::min(std::chrono::microseconds(pick(random)), left));
    interval = std::min(interval * 2, kLongestWait);
    return true;
  }

  const Clock::time_point give_up;
  std::chrono::microseconds interval = kFirstWait;
  std::minstd_rand random{std::random_device()()};
};

// Takes a name of this run's own beside the lock path with `take` (true when
// it took the name). The names are random, so another run or account cannot
// guess one in advance; a name someone else took first is never opened or
// replaced: another is tried. Returns the name, or an empty path with the
// last reason in `error`.
template <typename Take>
fs::path take_new_name(const fs::path& temp_dir, Take take, boost::system::error_code& error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path name = temp_dir / fs::unique_path(std::string(kTemporaryPrefix) +
                                               "%%%%-%%%%-%%%%-%%%%" + kTemporarySuffix);
    if (take(name, error)) return name;
    if (error != boost::system::errc::file_exists) break;
  }
  return fs::path();
}

// The fresh file. It is never opened again: the rename puts it in place as
// it is. Until then this run removes that name, the one it made, on every way
// out, so a failed renewal leaves nothing.
struct FreshFile {
  explicit FreshFile(const fs::path& temp_dir) {
    path = take_new_name(temp_dir, create_new_empty_file, error);
  }
  ~FreshFile() {
    boost::system::error_code ignored;
    if (!path.empty()) fs::remove(path, ignored);
  }
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;

  fs::path path;
  // Why no name could be made.
  boost::system::error_code error;
};

// The renewal's state between its steps (throttle.h has the table).
struct Renewal {
  explicit Renewal(const fs::path& temp_dir)
      : temp_dir(temp_dir),
        lock(throttle_lock_path(temp_dir)),
        started(Clock::now()),
        backoff(started + kRetryBound) {}

  const fs::path temp_dir;
  const fs::path lock;
  const Clock::time_point started;
  Backoff backoff;
  // What a rename cannot replace is moved aside until a move is refused for
  // a reason of its own; from then on it is removed where it stands.
  bool moving_aside = true;
  bool renamed_past_bound = false;
  std::optional<FreshFile> fresh;
  // The last rename's refusal.
  boost::system::error_code refused;
  fs::path aside;
};

enum class Step {
  kMakeFresh,
  kRenewWithoutName,
  kRenameFresh,
  kFreshGone,
  kLockHeld,
  kMoveAside,
  kRemoveAside,
  kGone,
  kRemoveWhereItStands,
  kDone,
};

Step make_fresh(Renewal& renewal) {
  renewal.fresh.emplace(renewal.temp_dir);
  return renewal.fresh->path.empty() ? Step::kRenewWithoutName : Step::kRenameFresh;
}

// No new name here (a PrivateTemp that takes none, no inode left, a name too
// long).
Step renew_without_name(Renewal& renewal) {
  bool held = false;
  if (renew_in_place(renewal.lock, held)) return Step::kDone;
  if (held && renewal.backoff.wait()) return Step::kMakeFresh;
  fail(kUnableToCreate, renewal.lock, renewal.fresh->error);
}

Step rename_fresh(Renewal& renewal) {
  if (replace_by_rename(renewal.fresh->path, renewal.lock, renewal.refused)) {
    renewal.fresh->path.clear();
    return Step::kDone;
  }
  boost::system::error_code ignored;
  if (!fs::exists(fs::symlink_status(renewal.fresh->path, ignored))) return Step::kFreshGone;
  // Only a hold keeps a rename from replacing a plain file.
  if (is_hold(renewal.refused) && is_plain_file(renewal.lock)) return Step::kLockHeld;
  return renewal.moving_aside ? Step::kMoveAside : Step::kRemoveWhereItStands;
}

Step fresh_gone(Renewal& renewal) {
  // Whoever removed it may have taken its name since: it is not this run's
  // to remove any more.
  renewal.fresh->path.clear();
  if (!renewal.backoff.wait()) fail(kUnableToCreate, renewal.lock, renewal.refused);
  return Step::kMakeFresh;
}

Step lock_held(Renewal& renewal) {
  bool still_held = true;
  if (Clock::now() - renewal.started >= kHoldBound && renew_in_place(renewal.lock, still_held)) {
    return Step::kDone;
  }
  if (!renewal.backoff.wait()) fail(kUnableToCreate, renewal.lock, renewal.refused);
  return Step::kRenameFresh;
}

Step move_aside(Renewal& renewal) {
  boost::system::error_code refused;
  renewal.aside = take_new_name(
      renewal.temp_dir,
      [&renewal](const fs::path& aside, boost::system::error_code& error) {
        return move_to_new_name(renewal.lock, aside, error);
      },
      refused);
  if (!renewal.aside.empty()) return Step::kRemoveAside;
  if (refused == boost::system::errc::no_such_file_or_directory) return Step::kGone;
  renewal.moving_aside = false;
  return Step::kRemoveWhereItStands;
}

Step remove_aside(Renewal& renewal) {
  boost::system::error_code removal;
  fs::remove_all(renewal.aside, removal);
  if (!removal) return Step::kGone;
  if (!is_passing_removal_failure(removal) || !renewal.backoff.wait()) {
    fail("Unable to remove", renewal.aside, removal);
  }
  return Step::kRemoveAside;
}

// The rename waits too, as every retry does: an entry planted again and again
// is not raced. A removal of a large tree that took this run past the bound
// still owes the rename it was made for.
Step gone(Renewal& renewal) {
  if (!renewal.backoff.wait()) {
    if (renewal.renamed_past_bound) fail(kUnableToCreate, renewal.lock, renewal.refused);
    renewal.renamed_past_bound = true;
  }
  return Step::kRenameFresh;
}

Step remove_where_it_stands(Renewal& renewal) {
  boost::system::error_code removal;
  const std::uintmax_t removed = fs::remove_all(renewal.lock, removal);
  if (removal) {
    if (!is_passing_removal_failure(removal) || !renewal.backoff.wait()) {
      fail("Unable to remove", renewal.lock, removal);
    }
  } else if (removed == 0) {
    // Another run's removal of the old file may still be pending.
    if (!is_hold(renewal.refused) || !renewal.backoff.wait()) {
      fail(kUnableToCreate, renewal.lock, renewal.refused);
    }
  } else if (!renewal.backoff.wait()) {
    fail(kUnableToCreate, renewal.lock, renewal.refused);
  }
  return Step::kRenameFresh;
}

// Each step's function, in the order of Step, so that the loop below only
// dispatches; the order is checked where the table is built.
constexpr struct {
  Step step;
  Step (*take)(Renewal&);
} kSteps[] = {
    {Step::kMakeFresh, make_fresh},
    {Step::kRenewWithoutName, renew_without_name},
    {Step::kRenameFresh, rename_fresh},
    {Step::kFreshGone, fresh_gone},
    {Step::kLockHeld, lock_held},
    {Step::kMoveAside, move_aside},
    {Step::kRemoveAside, remove_aside},
    {Step::kGone, gone},
    {Step::kRemoveWhereItStands, remove_where_it_stands},
};

constexpr bool in_order_of_step() {
  std::size_t index = 0;
  for (const auto& entry : kSteps) {
    if (static_cast<std::size_t>(entry.step) != index++) return false;
  }
  return index == static_cast<std::size_t>(Step::kDone);
}
static_assert(in_order_of_step(), "kSteps must hold every step, in the order of Step");

}  // namespace

bool throttle_window_blocks(std::int64_t now, std::int64_t last_write) {
  if (last_write > std::numeric_limits<std::int64_t>::max() - kThrottleWindowSeconds) return true;
  return now <= last_write + kThrottleWindowSeconds;
}

bool is_throttled(const ErrorReport& report) {
  if (!is_valid_path(report.temp_dir)) return false;
  boost::system::error_code error;
  const std::time_t last_write = fs::last_write_time(throttle_lock_path(report.temp_dir), error);
  if (error) return false;
  return throttle_window_blocks(static_cast<std::int64_t>(std::time(nullptr)),
                                static_cast<std::int64_t>(last_write));
}

void renew_throttle_lock(const ErrorReport& report) {
  if (!is_valid_path(report.temp_dir)) return;
  if (!fs::exists(fs::status(report.temp_dir))) return;
  Renewal renewal(report.temp_dir);
  for (Step step = Step::kMakeFresh; step != Step::kDone;) {
    step = kSteps[static_cast<std::size_t>(step)].take(renewal);
  }
}
