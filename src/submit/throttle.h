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

// Makes the lock file empty with the last-write time now. A fresh empty file
// is renamed over the lock path, so that whatever stood there is replaced as
// a name: a link's target and another name's data stay as they were. Where no
// rename can (no new name can be made beside it, or another program holds the
// lock file open), a lock file proven a plain file of one name is renewed
// where it stands; nothing else is ever written. What other runs or programs
// hold for a moment is waited for, with growing waits, for up to 5 seconds.
// Only the name this run made is ever removed, besides a stale lock entry
// that a rename cannot replace. Does nothing when temp_dir does not exist or
// names no file; throws on any other failure, with a text that names the
// lock path and the system's reason.
void renew_throttle_lock(const ErrorReport& report);

#endif  // GLITCHPOST_SUBMIT_THROTTLE_H_
