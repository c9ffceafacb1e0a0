// The throttle lock file's operations in a directory that other accounts may
// write to: nothing that stands at a name is ever written through unless it
// is proven a plain file of one name, and every failure is classified here,
// once, into what another process can be causing for a moment and what stays.
// Each operation returns true when it did what it says, and otherwise false
// with the system's reason in `error` (or, for the renewal in place, whether
// the refusal was a hold).
#ifndef GLITCHPOST_SUBMIT_LOCK_FILE_H_
#define GLITCHPOST_SUBMIT_LOCK_FILE_H_

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

// Creates an empty regular file at `path` and closes it at once. Fails when
// anything stands there, a dangling link included, so no existing entry is
// ever opened or written through. Other processes are denied no read or write
// access meanwhile.
bool create_new_empty_file(const boost::filesystem::path& path, boost::system::error_code& error);

// Renames the file `from` to `to`, replacing what stands at `to` as a name: a
// file (its other names keep their data) or a link to a file (its target stays
// as it is). Fails where Windows refuses to replace: a directory, a link to
// one or a junction, a read-only file, a file another process has open.
bool replace_by_rename(const boost::filesystem::path& from, const boost::filesystem::path& to,
                       boost::system::error_code& error);

// Renames what stands at `from` (a directory with all it holds, a link or a
// junction as itself, a file) to `to`, a name where nothing may stand: it
// never replaces anything.
bool move_to_new_name(const boost::filesystem::path& from, const boost::filesystem::path& to,
                      boost::system::error_code& error);

// Whether what stands at `path`, looked at without opening it, is a file that
// a rename replaces once nobody holds it open: no directory, no link or other
// reparse point, no device or FIFO, not read-only.
bool is_plain_file(const boost::filesystem::path& path);

// Renews the file at `path` where it stands, for where no rename can: opened
// for writing without following a link and without blocking, then proven on
// that handle a regular file with exactly one name and no reparse point, then
// emptied and given the last-write time now through the same handle. Anything
// else (no entry, a link, a second name of another file, a directory, a
// device, a FIFO) is never written. On false, `held` tells whether the
// refusal was another process's hold that may pass, as opposed to one that
// stays.
bool renew_in_place(const boost::filesystem::path& path, bool& held);

// What another process can be causing for a moment. A hold: it has the entry
// open (Windows refuses to rename over or remove an open file, and a deletion
// stays pending until the last handle closes). A passing removal failure: an
// entry another removal took first, a directory whose last entries another
// removal is still deleting, and on Windows what Boost.Filesystem 1.81's
// relative removal reports for an entry held open or pending deletion
// (ERROR_NOT_SUPPORTED: its translation of STATUS_SHARING_VIOLATION and
// STATUS_DELETE_PENDING).
bool is_hold(const boost::system::error_code& error);
bool is_passing_removal_failure(const boost::system::error_code& error);

#endif  // GLITCHPOST_SUBMIT_LOCK_FILE_H_
