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
  if (!fs::exists(fs::status(lock))) {
    create_empty_lock(lock);
    return;
  }
  bool opened;
  {
    fs::ofstream file(lock, std::ios::out | std::ios::trunc);
    opened = file.is_open();
  }
  if (opened) return;
  // Whatever stands there cannot be rewritten (a directory, say): replace it.
  fs::remove_all(lock);
  create_empty_lock(lock);
}
