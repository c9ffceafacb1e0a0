// Turning registry text into a file-system path.
#ifndef GLITCHPOST_IDENTITY_FILE_PATH_H_
#define GLITCHPOST_IDENTITY_FILE_PATH_H_

#include <string>

#include <boost/filesystem/path.hpp>

// The path that narrow, Windows-style text (ANSI code page) names. On Windows
// this is the path's own narrow-to-wide conversion; elsewhere every backslash
// becomes a slash, as Wine maps a Windows path. This is the one place where
// the builds differ in path handling.
boost::filesystem::path file_system_path(const std::string& text);

#endif  // GLITCHPOST_IDENTITY_FILE_PATH_H_
