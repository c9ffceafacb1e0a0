// File calls of the Win32 stand-in: a handle is a descriptor, a file name is
// bytes, and the last error is an errno value.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

thread_local DWORD last_error = 0;

void set_last_error(int error) { last_error = static_cast<DWORD>(error); }

int descriptor_of(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

// The directory that stands for the root of the current drive: what a
// Windows name that begins with a single backslash ("\PrivateTemp") lies
// below. From the machine's environment, as the registry's root is, so that
// a test's machine owns its drive; without it, "/".
std::string drive_root() {
  const char* root = std::getenv("GLITCHPOST_DRIVE_ROOT");
  std::string text = root != nullptr ? root : "";
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

int MultiByteToWideChar(UINT /*code_page*/, DWORD /*flags*/, LPCSTR text, int text_size,
                        LPWSTR wide, int wide_size) {
  if (text == nullptr || text_size == 0 || text_size < -1 || wide_size < 0) {
    set_last_error(EINVAL);
    return 0;
  }
  const std::size_t length =
      text_size == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(text_size);
  // Two backslashes begin a UNC name, which no drive holds.
  const bool on_current_drive = text[0] == '\\' && (length < 2 || text[1] != '\\');
  const std::string drive = on_current_drive ? drive_root() : std::string();
  const std::size_t needed = drive.size() + length;
  if (needed > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    set_last_error(ERANGE);
    return 0;
  }
  if (wide_size == 0) return static_cast<int>(needed);
  if (wide == nullptr || static_cast<std::size_t>(wide_size) < needed) {
    set_last_error(ERANGE);
    return 0;
  }
  std::copy(drive.begin(), drive.end(), wide);
  for (std::size_t i = 0; i < length; ++i) wide[drive.size() + i] = text[i] == '\\' ? '/' : text[i];
  return static_cast<int>(needed);
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD /*share_mode*/, LPVOID /*security*/,
                   DWORD disposition, DWORD /*flags*/, HANDLE /*template_file*/) {
  int open_flags = O_CLOEXEC | O_NONBLOCK;
  if (access == GENERIC_WRITE && disposition == CREATE_NEW) {
    open_flags |= O_WRONLY | O_CREAT | O_EXCL;  // never follows a link, dangling or not
  } else if (access == GENERIC_READ && disposition == OPEN_EXISTING) {
    open_flags |= O_RDONLY;
  } else {
    set_last_error(EINVAL);
    return INVALID_HANDLE_VALUE;
  }
  const int fd = ::open(name, open_flags, 0666);
  if (fd < 0) {
    set_last_error(errno);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (disposition == OPEN_EXISTING && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    set_last_error(EACCES);
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

BOOL CloseHandle(HANDLE handle) {
  if (::close(descriptor_of(handle)) != 0) {
    set_last_error(errno);
    return 0;
  }
  return 1;
}

DWORD GetFileAttributesW(LPCWSTR name) {
  struct stat st;
  if (::lstat(name, &st) != 0) {
    set_last_error(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    const bool names_directory = ::stat(name, &target) == 0 && S_ISDIR(target.st_mode);
    return FILE_ATTRIBUTE_REPARSE_POINT | (names_directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (!S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_DEVICE;
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? FILE_ATTRIBUTE_READONLY
                                                           : FILE_ATTRIBUTE_NORMAL;
}

BOOL MoveFileExW(LPCWSTR existing_name, LPCWSTR new_name, DWORD flags) {
  if (flags != MOVEFILE_REPLACE_EXISTING) {
    set_last_error(EINVAL);
    return 0;
  }
  const DWORD replaced = GetFileAttributesW(new_name);
  if (replaced != INVALID_FILE_ATTRIBUTES &&
      (replaced & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    set_last_error(EACCES);
    return 0;
  }
  if (::rename(existing_name, new_name) != 0) {
    set_last_error(errno);
    return 0;
  }
  return 1;
}

DWORD GetFileType(HANDLE handle) {
  struct stat st;
  if (::fstat(descriptor_of(handle), &st) != 0) {
    set_last_error(errno);
    return FILE_TYPE_UNKNOWN;
  }
  set_last_error(0);
  if (S_ISREG(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

DWORD GetLastError() { return last_error; }
