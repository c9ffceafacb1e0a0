// File calls of the Win32 stand-in: a handle is a descriptor, a file name is
// bytes, and the last error is an errno value.
#include <windows.h>

#include "stand_in_hooks.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Windows counts file times in 100 ns units from 1601-01-01 UTC.
constexpr std::int64_t kUnitsPerSecond = 10000000;
constexpr std::int64_t kUnitsBefore1970 = 116444736000000000;

FILETIME file_time_of(const struct timespec& time) {
  const std::uint64_t units = static_cast<std::uint64_t>(
      kUnitsBefore1970 + static_cast<std::int64_t>(time.tv_sec) * kUnitsPerSecond +
      time.tv_nsec / 100);
  return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
}

std::int64_t units_of(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

// Windows lets every writer of a file set its times; Linux lets a writer who
// is not the owner set them only to now, and any other time needs the owner.
// A time within a second of the clock's is the current time a caller has
// just read, and is set as now.
struct timespec time_spec_of(const FILETIME* time) {
  struct timespec result = {0, UTIME_OMIT};
  if (time == nullptr) return result;
  FILETIME clock;
  GetSystemTimeAsFileTime(&clock);
  const std::int64_t units = units_of(*time);
  if (std::llabs(units - units_of(clock)) < kUnitsPerSecond) {
    result.tv_nsec = UTIME_NOW;
    return result;
  }
  result.tv_sec = static_cast<time_t>((units - kUnitsBefore1970) / kUnitsPerSecond);
  result.tv_nsec = static_cast<long>((units - kUnitsBefore1970) % kUnitsPerSecond) * 100;
  return result;
}

// A link is a reparse point, and also a directory when it names one, as on
// Windows. A regular file without any write permission is read-only;
// anything but a directory or a regular file is a device.
DWORD attributes_of(const struct stat& st, bool link_names_directory) {
  if (S_ISLNK(st.st_mode)) {
    return FILE_ATTRIBUTE_REPARSE_POINT | (link_names_directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (!S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_DEVICE;
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? FILE_ATTRIBUTE_READONLY
                                                           : FILE_ATTRIBUTE_NORMAL;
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

DWORD (*stand_in_before_open)(LPCWSTR name, DWORD access, DWORD disposition) = nullptr;

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD /*share_mode*/, LPVOID /*security*/,
                   DWORD disposition, DWORD flags, HANDLE /*template_file*/) {
  if (stand_in_before_open != nullptr) {
    if (const DWORD refusal = stand_in_before_open(name, access, disposition)) {
      set_last_error(static_cast<int>(refusal));
      return INVALID_HANDLE_VALUE;
    }
  }
  int open_flags = O_CLOEXEC | O_NONBLOCK;
  const bool link_as_itself = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  if (access == GENERIC_WRITE && disposition == CREATE_NEW) {
    open_flags |= O_WRONLY | O_CREAT | O_EXCL;  // never follows a link, dangling or not
  } else if (access == GENERIC_READ && disposition == OPEN_EXISTING) {
    open_flags |= O_RDONLY;
  } else if (access == GENERIC_WRITE && disposition == OPEN_EXISTING && link_as_itself) {
    open_flags |= O_WRONLY | O_NOFOLLOW;
  } else {
    set_last_error(EINVAL);
    return INVALID_HANDLE_VALUE;
  }
  int fd = ::open(name, open_flags, 0666);
  // O_NOFOLLOW refuses a link; Windows opens it as itself.
  if (fd < 0 && errno == ELOOP && (open_flags & O_NOFOLLOW) != 0) {
    fd = ::open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    // An open that another process's lease would block (a file server's, an
    // indexer's) fails at once and asks the holder to let go: a hold that may
    // pass, which Windows reports as a sharing violation.
    const int refusal = errno == EISDIR        ? EACCES
                        : errno == EWOULDBLOCK ? static_cast<int>(ERROR_SHARING_VIOLATION)
                                               : errno;
    set_last_error(refusal);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  // Windows refuses to open a read-only file for writing, whatever the
  // account's rights; POSIX lets root write a file without write permission.
  if ((open_flags & O_NOFOLLOW) != 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    ::close(fd);
    set_last_error(EACCES);
    return INVALID_HANDLE_VALUE;
  }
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
  struct stat target;
  return attributes_of(
      st, S_ISLNK(st.st_mode) && ::stat(name, &target) == 0 && S_ISDIR(target.st_mode));
}

BOOL GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION information) {
  struct stat st;
  if (information == nullptr) {
    set_last_error(EINVAL);
    return 0;
  }
  if (::fstat(descriptor_of(handle), &st) != 0) {
    set_last_error(errno);
    return 0;
  }
  // What a link opened as itself names is not looked at: a link to a
  // directory is a reparse point either way.
  information->dwFileAttributes = attributes_of(st, false);
  information->ftCreationTime = file_time_of(st.st_ctim);
  information->ftLastAccessTime = file_time_of(st.st_atim);
  information->ftLastWriteTime = file_time_of(st.st_mtim);
  information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(size);
  information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  const std::uint64_t index = static_cast<std::uint64_t>(st.st_ino);
  information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
  information->nFileIndexLow = static_cast<DWORD>(index);
  return 1;
}

BOOL SetEndOfFile(HANDLE handle) {
  const int fd = descriptor_of(handle);
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  struct stat st;
  if (position < 0 || ::fstat(fd, &st) != 0) {
    set_last_error(errno);
    return 0;
  }
  // Windows changes no time of a file whose size stays; ftruncate dates it
  // even then.
  if (st.st_size != position && ::ftruncate(fd, position) != 0) {
    set_last_error(errno);
    return 0;
  }
  return 1;
}

BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write) {
  // POSIX keeps no creation time that a program can set.
  if (creation != nullptr) {
    set_last_error(EINVAL);
    return 0;
  }
  const struct timespec times[2] = {time_spec_of(last_access), time_spec_of(last_write)};
  const int fd = descriptor_of(handle);
  if (::futimens(fd, times) == 0) return 1;
  // A writer who is not the owner may set both times to now and nothing
  // else: the access time then moves with the last-write time.
  const auto now_or_kept = [](const struct timespec& time) {
    return time.tv_nsec == UTIME_NOW || time.tv_nsec == UTIME_OMIT;
  };
  if (errno == EPERM && now_or_kept(times[0]) && now_or_kept(times[1]) &&
      ::futimens(fd, nullptr) == 0) {
    return 1;
  }
  set_last_error(errno);
  return 0;
}

void GetSystemTimeAsFileTime(LPFILETIME now) {
  struct timespec real;
  ::clock_gettime(CLOCK_REALTIME, &real);
  *now = file_time_of(real);
}

DWORD (*stand_in_before_move)(LPCWSTR existing_name, LPCWSTR new_name, DWORD flags) = nullptr;

BOOL MoveFileExW(LPCWSTR existing_name, LPCWSTR new_name, DWORD flags) {
  if (stand_in_before_move != nullptr) {
    if (const DWORD refusal = stand_in_before_move(existing_name, new_name, flags)) {
      set_last_error(static_cast<int>(refusal));
      return 0;
    }
  }
  if (flags == 0) {
    // Windows checks and renames as one step; a look first would leave a
    // moment in which an empty directory planted at the new name is replaced.
    if (::renameat2(AT_FDCWD, existing_name, AT_FDCWD, new_name, RENAME_NOREPLACE) != 0) {
      set_last_error(errno);
      return 0;
    }
    return 1;
  }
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
