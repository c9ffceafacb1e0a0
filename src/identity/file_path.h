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

enum class WriteOpen { kCreateNew, kTruncateExisting };

// Opens `path` for writing and closes it again at once, never through a link
// (on Windows: any reparse point) standing at it. kCreateNew makes an empty
// file and fails when anything, a dangling link included, stands there;
// kTruncateExisting empties an existing regular file and fails on anything
// else. Other processes are denied no access meanwhile. Returns 0, or 1 with
// the system's reason in `error`.
int open_for_writing_once(const boost::filesystem::path& path, WriteOpen how,
                          boost::system::error_code& error);

// Removes the entry at `path` itself: a file, an empty directory, or a link
// (any reparse point), never what a link names. Returns 0, or 1 with the
// system's reason in `error`.
int remove_without_following(const boost::filesystem::path& path, boost::system::error_code& error);

// Removes the empty directory at `path`, and nothing else: should another
// entry stand there by now, it stays. Returns 0, or 1 with the system's
// reason in `error`.
int remove_directory(const boost::filesystem::path& path, boost::system::error_code& error);

#endif  // GLITCHPOST_IDENTITY_FILE_PATH_H_
