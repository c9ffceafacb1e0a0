#include "identity/file_path.h"

#include <limits>
#include <stdexcept>

#include <windows.h>

#include <boost/system/system_error.hpp>

namespace {

struct FileHandle {
  explicit FileHandle(HANDLE handle) : handle(handle) {}
  ~FileHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE handle;
};

boost::system::error_code last_error() {
  return boost::system::error_code(static_cast<int>(GetLastError()),
                                   boost::system::system_category());
}

}  // namespace

boost::filesystem::path file_system_path(const std::string& text) {
  if (text.empty()) return boost::filesystem::path();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::length_error("Path text too long");
  }
  // What the path's own conversion does (the ANSI code page), with an
  // explicit length so that a NUL byte stays in the name and can be refused.
  // No code page gives more characters than bytes.
  boost::filesystem::path::string_type native(text.size(), 0);
  const int length =
      MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), static_cast<int>(text.size()),
                          &native[0], static_cast<int>(native.size()));
  if (length <= 0) throw boost::system::system_error(last_error(), "Unable to convert path text");
  native.resize(static_cast<std::size_t>(length));
  return boost::filesystem::path(native);
}

bool is_valid_path_text(const std::string& text) { return text.find('\0') == std::string::npos; }

bool is_valid_path(const boost::filesystem::path& path) {
  return path.native().find(boost::filesystem::path::value_type()) ==
         boost::filesystem::path::string_type::npos;
}

int open_for_writing_once(const boost::filesystem::path& path, WriteOpen how,
                          boost::system::error_code& error) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself,
  // never its target; CREATE_NEW fails on one that dangles.
  // No FILE_SHARE_DELETE: a removal by another run meanwhile would only be
  // pending, and take the new file away when this handle closes.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr,
                              how == WriteOpen::kCreateNew ? CREATE_NEW : TRUNCATE_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.handle == INVALID_HANDLE_VALUE) {
    error = last_error();
    return 1;
  }
  // A link put there after the caller looked was opened as itself: only its
  // own (empty) data was truncated, and it is no lock file. Nor is a device
  // or a pipe that someone put there.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.handle, &info)) {
    error = last_error();
    return 1;
  }
  if ((info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return 1;
  }
  error.clear();
  return 0;
}

int remove_without_following(const boost::filesystem::path& path,
                             boost::system::error_code& error) {
  // A directory link or junction carries the directory attribute and goes
  // with RemoveDirectoryW, which removes the link and leaves its target.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  const bool directory =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!(directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))) {
    error = last_error();
    return 1;
  }
  error.clear();
  return 0;
}

int remove_directory(const boost::filesystem::path& path, boost::system::error_code& error) {
  if (!RemoveDirectoryW(path.c_str())) {
    error = last_error();
    return 1;
  }
  error.clear();
  return 0;
}
