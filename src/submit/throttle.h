// The client-side throttle: after the service answers 429, no report is sent
// for 1800 seconds. Its whole state is the last-write time of an empty lock
// file in the product's private temporary directory.
#ifndef GLITCHPOST_SUBMIT_THROTTLE_H_
#define GLITCHPOST_SUBMIT_THROTTLE_H_

#include <cstdint>

struct ErrorReport;

// True while `now` is at most 1800 seconds after `last_write`, bound included;
// a last write in the future blocks too.
bool throttle_window_blocks(std::int64_t now, std::int64_t last_write);

// Whether sending is blocked. Any failure to read the lock's time (no file,
// no directory, no access, a path that names no file) means not blocked;
// never prints or throws.
bool is_throttled(const ErrorReport& report);

// Puts a fresh empty lock file in place, so that its last-write time is now.
// Whatever stood at the lock path is replaced as a name, never opened or
// written: a link's target and another name's data stay as they were. Does
// nothing when temp_dir does not exist or names no file; throws on any other
// failure, with a text that names the lock path and the system's reason.
void renew_throttle_lock(const ErrorReport& report);

#endif  // GLITCHPOST_SUBMIT_THROTTLE_H_
