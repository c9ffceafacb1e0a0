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

constexpr std::int64_t kThrottleWindowSeconds = 1800;

fs::path throttle_lock_path(const fs::path& temp_dir) { return temp_dir / "glitchpost.lock"; }

constexpr char kTemporaryPrefix[] = "glitchpost.lock.";
constexpr char kTemporarySuffix[] = ".tmp";

// What other runs renewing at the same moment, or another program, can hold
// is tried again for this long; everything else is reported at once.
constexpr std::chrono::seconds kRetryBound(5);
// How long a hold on the lock file itself is waited for before the file is
// renewed where it stands. Another run's rename holds it for a moment; an
// indexer, a backup agent or a scanner may hold it for as long as it likes.
constexpr std::chrono::milliseconds kHoldBound(500);
// The first wait and the longest one. Among many runs a fixed short wait
// keeps them colliding: each wait is drawn at random from the upper half of
// an interval that doubles up to this ceiling.
constexpr std::chrono::microseconds kFirstWait(1000);
constexpr std::chrono::microseconds kLongestWait(200000);

// The text names the path and the system's reason, nothing more (Boost's own
// exceptions append the error's category and number).
[[noreturn]] void fail(const std::string& what, const fs::path& path,
                       const boost::system::error_code& error) {
  throw std::runtime_error(what + " \"" + path.string() + "\": " + error.message());
}

// Growing, jittered waits that end at the renewal's bound.
struct Backoff {
  explicit Backoff(std::chrono::steady_clock::time_point give_up) : give_up(give_up) {}

  bool time_left() const { return std::chrono::steady_clock::now() < give_up; }

  // Waits once, never past the bound; false (without waiting) once the bound
  // has passed.
  bool wait() {
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(give_up - now);
    std::this_thread::sleep_for(std::min(jittered(interval), left));
    interval = std::min(interval * 2, kLongestWait);
    return true;
  }

  // A time drawn at random from the upper half of `span`.
  std::chrono::microseconds jittered(std::chrono::microseconds span) {
    std::uniform_int_distribution<long long> pick(span.count() / 2, span.count());
    return std::chrono::microseconds(pick(random));
  }

  const std::chrono::steady_clock::time_point give_up;
  std::chrono::microseconds interval = kFirstWait;
  std::minstd_rand random{std::random_device()()};
};

// Takes a name of this run's own beside the lock path with `take` (0 when
// it took the name), for the fresh file or for what is moved aside. The
// names are random, so another run or account cannot guess one in advance;
// a name someone else took first is never opened or replaced: another is
// tried. Returns the name, or an empty path with the last reason in `error`.
template <typename Take>
fs::path take_new_name(const fs::path& temp_dir, Take take, boost::system::error_code& error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path name = temp_dir / fs::unique_path(std::string(kTemporaryPrefix) +
                                               "%%%%-%%%%-%%%%-%%%%" + kTemporarySuffix);
    if (take(name, error) == 0) return name;
    if (error != boost::system::errc::file_exists) break;
  }
  return fs::path();
}

// The new lock file, made under a name of its own beside the lock path. It is
// never opened again: the rename puts it in place as it is. Until then this
// run removes that name, the one it made, on every way out, so a failed
// renewal leaves nothing; no other name is ever removed.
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

  bool made() const { return !path.empty(); }

  fs::path path;
  // Why no name could be made.
  boost::system::error_code error;
};

// Moves what stands at `lock` to a new name of this run's own, so that it is
// this run's alone to remove. Returns that name, or an empty path with the
// reason in `error`.
fs::path move_aside(const fs::path& temp_dir, const fs::path& lock,
                    boost::system::error_code& error) {
  return take_new_name(
      temp_dir,
      [&lock](const fs::path& aside, boost::system::error_code& refused) {
        return move_to_new_name(lock, aside, refused);
      },
      error);
}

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
  const fs::path lock = throttle_lock_path(report.temp_dir);
  const auto started = std::chrono::steady_clock::now();
  Backoff backoff(started + kRetryBound);
  // Each pass tries one step, classifies its failure and takes one action:
  // wait, move aside, remove, make a new name, renew in place, or fail.
  boost::system::error_code removal;
  // Until a move aside is refused for a reason of its own.
  bool moving_aside = true;
  bool tried_past_bound = false;
  for (std::optional<FreshFile> fresh;;) {
    if (!fresh) {
      fresh.emplace(report.temp_dir);
      if (!fresh->made()) {
        // No new name here (a PrivateTemp that takes none, no inode left, a
        // name too long): the lock file is renewed where it stands, if it is
        // a plain file of one name.
        bool held = false;
        if (renew_in_place(lock, held) == 0) return;
        if (held && backoff.wait()) {
          fresh.reset();
          continue;
        }
        fail("Unable to create the throttle lock file", lock, fresh->error);
      }
    }
    // The lock path is replaced as a name, never opened: whatever stands
    // there (a hard link to another file, a link, a file someone else owns)
    // keeps its data, and the new file is empty and written now, also when
    // the old one was empty already.
    boost::system::error_code moved;
    if (replace_by_rename(fresh->path, lock, moved) == 0) {
      fresh->path.clear();
      return;
    }
    boost::system::error_code ignored;
    if (!fs::exists(fs::symlink_status(fresh->path, ignored))) {
      // Someone else removed this run's name: make another.
      if (!backoff.time_left()) fail("Unable to create the throttle lock file", lock, moved);
      fresh->path.clear();
      fresh.reset();
      continue;
    }
    // A plain file is what a rename replaces: only a hold keeps it. A short
    // one is waited for; a long one is the renewal's to go around.
    if (is_hold(moved) && is_plain_file(lock)) {
      bool held = true;
      if (std::chrono::steady_clock::now() - started >= kHoldBound &&
          renew_in_place(lock, held) == 0) {
        return;
      }
      if (!backoff.wait()) fail("Unable to create the throttle lock file", lock, moved);
      continue;
    }
    // What a rename cannot replace (a directory, a link to one, a junction, a
    // read-only file on Windows) goes first, with all it holds. It is moved
    // aside to a name of this run's own and removed there: the lock path is
    // free at once for every run, and runs answered 429 together do not walk
    // one tree at the same time. The removal works relative to each
    // directory it opened and never follows a link, so a directory swapped
    // for a link meanwhile leads it nowhere else.
    if (moving_aside) {
      boost::system::error_code refused;
      const fs::path aside = move_aside(report.temp_dir, lock, refused);
      if (!aside.empty()) {
        for (;;) {
          fs::remove_all(aside, removal);
          if (!removal) break;
          // What another program holds inside it, or a removal begun by
          // another run before the move, may pass.
          if (!is_passing_removal_failure(removal) || !backoff.wait()) {
            fail("Unable to remove", aside, removal);
          }
        }
      } else if (refused != boost::system::errc::no_such_file_or_directory) {
        // Where it cannot move (on Windows a directory with a file open
        // inside it may not; the new name may be too long), it is removed
        // where it stands.
        moving_aside = false;
        continue;
      }
      // Gone, by this run's removal or another's: the rename is tried again
      // after a wait, as every retry is, so an entry planted again and again
      // is not raced. Removing a large tree may take this run past the bound:
      // the rename it was removing it for is still tried, once.
      if (!backoff.wait()) {
        if (tried_past_bound) fail("Unable to create the throttle lock file", lock, moved);
        tried_past_bound = true;
      }
      continue;
    }
    const std::uintmax_t removed = fs::remove_all(lock, removal);
    if (removal) {
      if (!is_passing_removal_failure(removal) || !backoff.wait()) {
        fail("Unable to remove", lock, removal);
      }
    } else if (removed == 0) {
      // Nothing stands there by now, but another run's removal of the old
      // file may still be pending; any other refusal stays.
      if (!is_hold(moved) || !backoff.wait()) {
        fail("Unable to create the throttle lock file", lock, moved);
      }
    } else {
      // Something stood in the way and is gone now. The rename waits too, as
      // every retry does: an entry planted again and again is not raced, and
      // runs removing the same tree fall out of step.
      if (!backoff.wait()) fail("Unable to create the throttle lock file", lock, moved);
    }
  }
}
