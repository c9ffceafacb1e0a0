#include "submit/lock_file.h"

#include <windows.h>

#include "base/scoped.h"

namespace {

// Every operation's outcome: on failure the system's reason, taken from the
// last error of the call that failed.
bool outcome(bool succeeded, boost::system::error_code& error) {
  if (succeeded) {
    error.clear();
  } else {
    error = boost::system::error_code(static_cast<int>(GetLastError()),
                                      boost::system::system_category());
  }
  return succeeded;
}

bool is_system_error(const boost::system::error_code& error, DWORD code) {
  return error ==
         boost::system::error_code(static_cast<int>(code), boost::system::system_category());
}

}  // namespace

bool create_new_empty_file(const boost::filesystem::path& path, boost::system::error_code& error) {
  // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT fails on any entry, a link
  // that dangles too: nothing existing is opened, so nothing is written
  // through a link or into another name of some file.
  const ScopedHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return outcome(file.valid(), error);
}

bool replace_by_rename(const boost::filesystem::path& from, const boost::filesystem::path& to,
                       boost::system::error_code& error) {
  return outcome(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0, error);
}

bool move_to_new_name(const boost::filesystem::path& from, const boost::filesystem::path& to,
                      boost::system::error_code& error) {
  return outcome(MoveFileExW(from.c_str(), to.c_str(), 0) != 0, error);
}

bool is_plain_file(const boost::filesystem::path& path) {
  // By name, never through a handle: on Windows an open handle is itself what
  // keeps another run's rename from replacing the file.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                        FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) == 0;
}

bool renew_in_place(const boost::filesystem::path& path, bool& held) {
  held = false;
  // With FILE_FLAG_OPEN_REPARSE_POINT a link or junction opens as itself,
  // never as what it names; without FILE_FLAG_BACKUP_SEMANTICS a directory
  // does not open. The sharing takes nothing from a program that holds the
  // file open (an indexer, a scanner): that hold is why this path exists.
  const ScopedHandle file(CreateFileW(
      path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  boost::system::error_code refused;
  if (!outcome(file.valid(), refused)) {
    // Windows refuses a directory and a read-only file with the same error
    // as a hold, and a FIFO another account owns is refused as a file would
    // be: only a plain file can be held.
    held = is_hold(refused) && is_plain_file(path);
    return false;
  }
  // The checks are of what was opened, so nothing swapped in after a look by
  // name is written: one name only, or the data of another name would change.
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileType(file.value) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.value, &information) ||
      (information.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      information.nNumberOfLinks != 1) {
    return false;
  }
  // Emptying a file that is empty already changes no time: the time is set.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return SetEndOfFile(file.value) && SetFileTime(file.value, nullptr, nullptr, &now);
}

bool is_hold(const boost::system::error_code& error) {
  return is_system_error(error, ERROR_SHARING_VIOLATION) ||
         error == boost::system::errc::permission_denied;
}

bool is_passing_removal_failure(const boost::system::error_code& error) {
  return is_system_error(error, ERROR_SHARING_VIOLATION) ||
         is_system_error(error, ERROR_NOT_SUPPORTED) ||
         error == boost::system::errc::no_such_file_or_directory ||
         error == boost::system::errc::directory_not_empty;
}
