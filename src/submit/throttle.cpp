#include "submit/throttle.h"

#include <ctime>
#include <limits>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "identity/file_path.h"
#include "run/error_report.h"

namespace fs = boost::filesystem;

namespace {

bool is_gone(const boost::system::error_code& error) {
  return error == boost::system::errc::no_such_file_or_directory;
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
    fs::directory_iterator entry(path, error);
    const fs::directory_iterator end;
    while (!error && entry != end) {
      remove_entry(entry->path());
      entry.increment(error);
    }
    if (error && !is_gone(error)) fail("Unable to remove", path, error);
  }
  // Also when nothing seemed to be there: Wine shows a dangling link as
  // nothing, yet it stands in the way of a new file.
  if (remove_without_following(path, error) != 0 && !is_gone(error)) {
    fail("Unable to remove", path, error);
  }
}

void create_empty_lock(const fs::path& lock) {
  boost::system::error_code error;
  if (open_for_writing_once(lock, WriteOpen::kCreateNew, error) == 0) return;
  if (error == boost::system::errc::file_exists) {
    // Another run created it since this one looked: its file is as fresh.
    boost::system::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(lock, ignored))) return;
    // Something else came in the meantime, or stood there unseen: replace
    // it, once.
    remove_entry(lock);
    if (open_for_writing_once(lock, WriteOpen::kCreateNew, error) == 0) return;
  }
  fail("Unable to create the throttle lock file", lock, error);
}

}  // namespace

fs::path throttle_lock_path(const fs::path& temp_dir) { return temp_dir / "glitchpost.lock"; }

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
  remove_entry(lock);
  create_empty_lock(lock);
}
