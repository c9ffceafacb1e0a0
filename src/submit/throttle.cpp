#include "submit/throttle.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "identity/file_path.h"
#include "run/error_report.h"

namespace fs = boost::filesystem;

namespace {

constexpr std::int64_t kThrottleWindowSeconds = 1800;

fs::path throttle_lock_path(const fs::path& temp_dir) { return temp_dir / "glitchpost.lock"; }

constexpr char kTemporaryPrefix[] = "glitchpost.lock.";
constexpr char kTemporarySuffix[] = ".tmp";

// The text names the path and the system's reason, nothing more (Boost's own
// exceptions append the error's category and number).
[[noreturn]] void fail(const std::string& what, const fs::path& path,
                       const boost::system::error_code& error) {
  throw std::runtime_error(what + " \"" + path.string() + "\": " + error.message());
}

// What another run answered 429 at the same moment can cause: it holds an
// entry for a moment (Windows), removed part of the tree first, or its
// removal of a directory's last entries is still pending (Windows deletes
// when the last handle closes), so that the directory is not empty yet.
bool may_pass(const boost::system::error_code& error) {
  return is_sharing_violation(error) || error == boost::system::errc::no_such_file_or_directory ||
         error == boost::system::errc::directory_not_empty;
}

// Windows refuses to rename over a file, or to remove one, while any handle
// to it is open: the moment in which another run's rename or removal holds it.
bool may_be_held(const boost::system::error_code& error) {
  return error == boost::system::errc::permission_denied || is_sharing_violation(error);
}

bool is_temporary_name(const std::string& name) {
  const std::size_t prefix = sizeof kTemporaryPrefix - 1, suffix = sizeof kTemporarySuffix - 1;
  return name.size() > prefix + suffix && name.compare(0, prefix, kTemporaryPrefix) == 0 &&
         name.compare(name.size() - suffix, suffix, kTemporarySuffix) == 0;
}

// The new lock file, made under a name of its own beside the lock path. It is
// never opened again: the rename puts it in place as it is. Until then the
// name is removed on every way out, so a failed renewal leaves nothing.
struct FreshFile {
  explicit FreshFile(const fs::path& temp_dir, const fs::path& lock) {
    boost::system::error_code error;
    // A name someone else made first is never opened: try another.
    for (int attempt = 0; attempt < 16; ++attempt) {
      path = temp_dir / fs::unique_path(std::string(kTemporaryPrefix) + "%%%%-%%%%-%%%%-%%%%" +
                                        kTemporarySuffix);
      if (create_new_empty_file(path, error) == 0) return;
      if (error != boost::system::errc::file_exists) break;
    }
    path.clear();
    fail("Unable to create the throttle lock file", lock, error);
  }
  ~FreshFile() {
    boost::system::error_code ignored;
    if (!path.empty()) fs::remove(path, ignored);
  }
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;
  fs::path path;
};

// A run killed between creating its file and renaming it leaves that name
// behind. Other runs' names in use now may go too: a run whose file vanished
// makes another one.
void remove_left_over_files(const fs::path& temp_dir) {
  boost::system::error_code error;
  for (fs::directory_iterator entry(temp_dir, error), end; !error && entry != end;
       entry.increment(error)) {
    if (!is_temporary_name(entry->path().filename().string())) continue;
    boost::system::error_code ignored;
    fs::remove(entry->path(), ignored);
  }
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
  // The lock path is only ever replaced as a name, never opened: whatever
  // stands there (a hard link to another file, a link, a file someone else
  // owns) keeps its data, and the new file is empty and written now, also
  // when the old one was empty already.
  std::optional<FreshFile> fresh;
  fresh.emplace(report.temp_dir, lock);
  // Only what other runs renewing at the same moment can be holding is tried
  // again, and not for long: everything else is reported at once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    boost::system::error_code moved;
    if (replace_by_rename(fresh->path, lock, moved) == 0) {
      fresh->path.clear();
      break;
    }
    const bool may_retry = std::chrono::steady_clock::now() < give_up;
    boost::system::error_code ignored;
    if (!fs::exists(fs::symlink_status(fresh->path, ignored))) {
      // Another run took it for a left-over name.
      if (!may_retry) fail("Unable to create the throttle lock file", lock, moved);
      fresh.emplace(report.temp_dir, lock);
      continue;
    }
    // A plain file is what a rename replaces: only a hold keeps it.
    if (may_be_held(moved) && is_plain_file(lock)) {
      if (!may_retry) fail("Unable to create the throttle lock file", lock, moved);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // What a rename cannot replace (a directory, a link to one, a junction, a
    // read-only file on Windows) goes first, with all it holds. The removal
    // works relative to each directory it opened and never follows a link, so
    // a directory swapped for a link meanwhile leads it nowhere else.
    boost::system::error_code removal;
    const std::uintmax_t removed = fs::remove_all(lock, removal);
    if (removal) {
      if (!may_pass(removal) || !may_retry) fail("Unable to remove", lock, removal);
    } else if (removed == 0) {
      // Nothing stands there by now, but another run's removal of the old
      // file may still be pending; any other refusal stays.
      if (!may_be_held(moved) || !may_retry) {
        fail("Unable to create the throttle lock file", lock, moved);
      }
    } else {
      // Something stood in the way and is gone now; one planted again and
      // again is not waited for without end.
      if (!may_retry) fail("Unable to create the throttle lock file", lock, moved);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  remove_left_over_files(report.temp_dir);
}
