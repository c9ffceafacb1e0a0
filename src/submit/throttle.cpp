#include "submit/throttle.h"

#include <ctime>
#include <limits>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "run/error_report.h"

namespace fs = boost::filesystem;

namespace {

void create_empty_lock(const fs::path& lock) {
  fs::ofstream file;
  file.exceptions(std::ios::failbit | std::ios::badbit);
  file.open(lock, std::ios::out | std::ios::trunc);
  file.close();
}

}  // namespace

fs::path throttle_lock_path(const fs::path& temp_dir) { return temp_dir / "glitchpost.lock"; }

bool throttle_window_blocks(std::int64_t now, std::int64_t last_write) {
  if (last_write > std::numeric_limits<std::int64_t>::max() - kThrottleWindowSeconds) return true;
  return now <= last_write + kThrottleWindowSeconds;
}

bool is_throttled(const ErrorReport& report) {
  boost::system::error_code error;
  const std::time_t last_write = fs::last_write_time(throttle_lock_path(report.temp_dir), error);
  if (error) return false;
  return throttle_window_blocks(static_cast<std::int64_t>(std::time(nullptr)),
                                static_cast<std::int64_t>(last_write));
}

void renew_throttle_lock(const ErrorReport& report) {
  if (!fs::exists(fs::status(report.temp_dir))) return;
  const fs::path lock = throttle_lock_path(report.temp_dir);
  const fs::file_status lock_status = fs::status(lock);
  if (!fs::exists(lock_status)) {
    create_empty_lock(lock);
    return;
  }
  // Opening a FIFO for writing would wait for a reader with no bound: an
  // entry that is not a regular file counts as one that cannot be opened.
  bool opened = false;
  if (fs::is_regular_file(lock_status)) {
    fs::ofstream file(lock, std::ios::out | std::ios::trunc);
    opened = file.is_open();
  }
  if (opened) return;
  // Whatever stands there cannot be rewritten (a directory, say): replace it.
  fs::remove_all(lock);
  create_empty_lock(lock);
}
