// File calls of the Win32 stand-in: a handle is a descriptor, a file name is
// bytes, and the last error is an errno value.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

thread_local DWORD last_error = 0;

void set_last_error(int error) { last_error = static_cast<DWORD>(error); }

int descriptor_of(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

// 100-nanosecond intervals since 1601-01-01, Windows' file time.
FILETIME file_time(const struct timespec& time) {
  constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ull;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.tv_sec) + kSecondsFrom1601To1970) * 10000000ull +
      static_cast<std::uint64_t>(time.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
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
  if (wide_size == 0) return static_cast<int>(length);
  if (wide == nullptr || static_cast<std::size_t>(wide_size) < length) {
    set_last_error(ERANGE);
    return 0;
  }
  for (std::size_t i = 0; i < length; ++i) wide[i] = text[i] == '\\' ? '/' : text[i];
  return static_cast<int>(length);
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD /*share_mode*/, LPVOID /*security*/,
                   DWORD disposition, DWORD flags, HANDLE /*template_file*/) {
  int open_flags = O_CLOEXEC | O_NONBLOCK;
  if (access != GENERIC_WRITE) {
    set_last_error(EINVAL);
    return INVALID_HANDLE_VALUE;
  }
  open_flags |= O_WRONLY;
  if (disposition == CREATE_NEW) {
    open_flags |= O_CREAT | O_EXCL;  // fails on any entry, a dangling link too
  } else if (disposition == TRUNCATE_EXISTING) {
    open_flags |= O_TRUNC;
  } else {
    set_last_error(EINVAL);
    return INVALID_HANDLE_VALUE;
  }
  if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) open_flags |= O_NOFOLLOW;
  const int fd = ::open(name, open_flags, 0666);
  if (fd < 0) {
    set_last_error(errno);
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

BOOL GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info) {
  struct stat st;
  if (info == nullptr) {
    set_last_error(EINVAL);
    return 0;
  }
  if (::fstat(descriptor_of(handle), &st) != 0) {
    set_last_error(errno);
    return 0;
  }
  info->dwFileAttributes = S_ISDIR(st.st_mode)   ? FILE_ATTRIBUTE_DIRECTORY
                           : S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_NORMAL
                                                 : FILE_ATTRIBUTE_DEVICE;
  info->ftCreationTime = file_time(st.st_ctim);
  info->ftLastAccessTime = file_time(st.st_atim);
  info->ftLastWriteTime = file_time(st.st_mtim);
  info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  const std::uint64_t index = static_cast<std::uint64_t>(st.st_ino);
  info->nFileIndexHigh = static_cast<DWORD>(index >> 32);
  info->nFileIndexLow = static_cast<DWORD>(index);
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
  return S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_DEVICE;
}

BOOL RemoveDirectoryW(LPCWSTR name) {
  struct stat st;
  const bool link = ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
  if ((link ? ::unlink(name) : ::rmdir(name)) != 0) {
    set_last_error(errno);
    return 0;
  }
  return 1;
}

BOOL DeleteFileW(LPCWSTR name) {
  if (::unlink(name) != 0) {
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
