#include "submit/throttle.h"

#include <chrono>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "identity/file_path.h"
#include "run/error_report.h"

namespace fs = boost::filesystem;

namespace {

constexpr std::int64_t kThrottleWindowSeconds = 1800;

fs::path throttle_lock_path(const fs::path& temp_dir) { return temp_dir / "glitchpost.lock"; }

// An entry another run removed first, or whose directory another run has
// already replaced by the new lock file.
bool is_gone(const boost::system::error_code& error) {
  return error == boost::system::errc::no_such_file_or_directory ||
         error == boost::system::errc::not_a_directory;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path,
                       const boost::system::error_code& error) {
  throw boost::system::system_error(error, what + " \"" + path.string() + "\"");
}

// Removes what stands at `path`, a directory with all its contents, without
// following any link on the way (a link is removed, its target stays). Other
// runs answered 429 at the same moment may be removing the same tree: an
// entry that is already gone counts as removed.
void remove_entry(const fs::path& path) {
  boost::system::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && !is_gone(error)) fail("Unable to remove", path, error);
  if (fs::is_directory(status)) {
    // The listing is closed before the directory goes: on Windows an open
    // listing keeps another run from removing the directory.
    std::vector<fs::path> entries;
    for (fs::directory_iterator entry(path, error), end; !error && entry != end;
         entry.increment(error)) {
      entries.push_back(entry->path());
    }
    if (error && !is_gone(error)) fail("Unable to remove", path, error);
    for (const fs::path& inner : entries) remove_entry(inner);
    // Only the directory seen here goes: meanwhile another run may have
    // replaced it by the new lock file, which must stay.
    if (remove_directory(path, error) != 0 && !is_gone(error)) {
      boost::system::error_code now;
      if (fs::is_directory(fs::symlink_status(path, now))) fail("Unable to remove", path, error);
    }
    return;
  }
  // Also when nothing seemed to be there: Wine shows a dangling link as
  // nothing, yet it stands in the way of a new file.
  if (remove_without_following(path, error) != 0 && !is_gone(error)) {
    fail("Unable to remove", path, error);
  }
}

// Whether another run has just put a new lock file in place: a regular file
// that blocks sending. An old file that a failed removal left (Wine reports
// some failed removals as done) does not count.
bool is_fresh_lock_file(const fs::path& lock) {
  boost::system::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(lock, error))) return false;
  const std::time_t last_write = fs::last_write_time(lock, error);
  return !error && throttle_window_blocks(static_cast<std::int64_t>(std::time(nullptr)),
                                          static_cast<std::int64_t>(last_write));
}

// Other runs answered 429 at the same moment may be removing the same tree:
// they hold parts of it for a moment (Windows answers a sharing violation),
// or have already replaced it by the new lock file. Try again for a while;
// only an entry that stays in the way fails the renewal.
void remove_tree_shared_with_other_runs(const fs::path& lock) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    try {
      remove_entry(lock);
      return;
    } catch (const boost::system::system_error&) {
      boost::system::error_code error;
      fs::symlink_status(lock, error);
      if (is_gone(error) || is_fresh_lock_file(lock)) return;
      if (std::chrono::steady_clock::now() >= give_up) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void create_empty_lock(const fs::path& lock) {
  boost::system::error_code error;
  for (int attempt = 1;; ++attempt) {
    if (open_for_writing_once(lock, WriteOpen::kCreateNew, error) == 0) return;
    if (error != boost::system::errc::file_exists) break;
    // Another run created it since this one looked: its file is as fresh.
    if (is_fresh_lock_file(lock)) return;
    if (attempt == 2) break;
    // Something else came in the meantime, or stood there unseen: replace
    // it, once.
    remove_tree_shared_with_other_runs(lock);
  }
  fail("Unable to create the throttle lock file", lock, error);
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
  // A link at the lock path is looked at, never through: rewriting its target
  // would empty whatever file the link names.
  const fs::file_status lock_status = fs::symlink_status(lock);
  if (!fs::exists(lock_status)) {
    create_empty_lock(lock);
    return;
  }
  boost::system::error_code error;
  if (fs::is_regular_file(lock_status) &&
      open_for_writing_once(lock, WriteOpen::kTruncateExisting, error) == 0) {
    return;
  }
  // Whatever stands there cannot be rewritten (a directory, a link, a FIFO, a
  // protected file): replace it.
  // A regular file that cannot be rewritten cannot be rewritten by any run
  // either: only a tree is shared with others at the same moment.
  if (fs::is_regular_file(lock_status)) {
    remove_entry(lock);
  } else {
    remove_tree_shared_with_other_runs(lock);
  }
  create_empty_lock(lock);
}
