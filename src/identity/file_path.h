// Turning registry text into a file-system path, and the few file operations
// that must never follow a link.
#ifndef GLITCHPOST_IDENTITY_FILE_PATH_H_
#define GLITCHPOST_IDENTITY_FILE_PATH_H_

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

// The path that narrow, Windows-style text (ANSI code page) names: the
// path's own narrow-to-wide conversion, every byte kept, NUL included.
boost::filesystem::path file_system_path(const std::string& text);

// Whether the text, or the path, can name a file at all. Registry text may
// hold NUL bytes, and every system call would silently cut the name at the
// first one, so that it named some other file: such a path names none.
bool is_valid_path_text(const std::string& text);
bool is_valid_path(const boost::filesystem::path& path);

// Creates an empty regular file at `path` and closes it at once. Fails when
// anything stands there, a dangling link included, so no existing entry is
// ever opened or written through. Other processes are denied no read or write
// access meanwhile. Returns 0, or 1 with the system's reason in `error`.
int create_new_empty_file(const boost::filesystem::path& path, boost::system::error_code& error);

// Renames the file `from` to `to`, replacing what stands at `to` as a name: a
// file (its other names keep their data) or a link to a file (its target stays
// as it is). Fails where Windows refuses to replace: a directory, a link to
// one or a junction, a read-only file, a file another process has open.
// Returns 0, or 1 with the system's reason in `error`.
int replace_by_rename(const boost::filesystem::path& from, const boost::filesystem::path& to,
                      boost::system::error_code& error);

// Whether what stands at `path`, looked at without opening it, is a file that
// a rename replaces once nobody holds it open: no directory, no link or other
// reparse point, not read-only.
bool is_plain_file(const boost::filesystem::path& path);

// Opens a regular file for reading in the runtime's text mode and returns its
// descriptor, or -1 when nothing readable stands there. The open never
// blocks, and the kind is checked on what was opened: a FIFO, device or
// directory, also one swapped in at any moment, is no file.
int open_regular_file_for_reading(const boost::filesystem::path& path);

// Whether an error can be the passing hold of another process on the same
// entry (Windows: a sharing violation), as opposed to one that stays.
bool is_sharing_violation(const boost::system::error_code& error);

#endif  // GLITCHPOST_IDENTITY_FILE_PATH_H_
