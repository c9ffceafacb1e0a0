// Turning registry text into a file-system path, and opening a product file
// without blocking.
#ifndef GLITCHPOST_BASE_FILE_PATH_H_
#define GLITCHPOST_BASE_FILE_PATH_H_

#include <string>

#include <boost/filesystem/path.hpp>

// The path that narrow, Windows-style text (ANSI code page) names: the
// path's own narrow-to-wide conversion, every byte kept, NUL included.
boost::filesystem::path file_system_path(const std::string& text);

// Whether the text, or the path, can name a file at all. Registry text may
// hold NUL bytes, and every system call would silently cut the name at the
// first one, so that it named some other file: such a path names none.
bool is_valid_path_text(const std::string& text);
bool is_valid_path(const boost::filesystem::path& path);

// Opens a regular file for reading in the runtime's text mode and returns its
// descriptor, or -1 when nothing readable stands there. The open never
// blocks, and the kind is checked on what was opened: a FIFO, device or
// directory, also one swapped in at any moment, is no file.
int open_regular_file_for_reading(const boost::filesystem::path& path);

#endif  // GLITCHPOST_BASE_FILE_PATH_H_
