#include "identity/file_path.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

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
  // The size query first: the conversion may give more characters than the
  // text has bytes (the stand-in puts its drive root before a name on the
  // current drive).
  const int size = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), size, nullptr, 0);
  if (needed <= 0) {
    throw std::runtime_error("Unable to convert path text: " + last_error().message());
  }
  boost::filesystem::path::string_type native(static_cast<std::size_t>(needed), 0);
  const int length =
      MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), size, &native[0], needed);
  if (length <= 0) {
    throw std::runtime_error("Unable to convert path text: " + last_error().message());
  }
  native.resize(static_cast<std::size_t>(length));
  return boost::filesystem::path(native);
}

bool is_valid_path_text(const std::string& text) { return text.find('\0') == std::string::npos; }

bool is_valid_path(const boost::filesystem::path& path) {
  return path.native().find(boost::filesystem::path::value_type()) ==
         boost::filesystem::path::string_type::npos;
}

int create_new_empty_file(const boost::filesystem::path& path, boost::system::error_code& error) {
  // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT fails on any entry, a link
  // that dangles too: nothing existing is opened, so nothing is written
  // through a link or into another name of some file.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.handle == INVALID_HANDLE_VALUE) {
    error = last_error();
    return 1;
  }
  error.clear();
  return 0;
}

int replace_by_rename(const boost::filesystem::path& from, const boost::filesystem::path& to,
                      boost::system::error_code& error) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = last_error();
    return 1;
  }
  error.clear();
  return 0;
}

bool is_plain_file(const boost::filesystem::path& path) {
  // By name, never through a handle: on Windows an open handle is itself what
  // keeps another run's rename from replacing the file.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY)) == 0;
}

int open_regular_file_for_reading(const boost::filesystem::path& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDONLY | _O_TEXT);
  // On success the descriptor owns the handle; _close closes both.
  if (fd < 0) CloseHandle(handle);
  return fd;
}

bool is_sharing_violation(const boost::system::error_code& error) {
  return error ==
         boost::system::error_code(ERROR_SHARING_VIOLATION, boost::system::system_category());
}
