/*
 * Maps Windows-style names onto POSIX paths and does the checked create, truncate and remove
 * operations. Both file operations return 0 on success and 1 on failure, with the reason in
 * `error`, which success clears.
 */
#include "identity/file_path.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Closes the descriptor on each return path; copying is deleted because two owners would close the
// same number twice.
struct FileDescriptor {
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd;
};

}  // namespace

boost::filesystem::path file_system_path(const std::string& text) {
  std::string native = text;
  // `etc\vantrell-release` becomes `etc/vantrell-release`; a backslash is an ordinary name
  // character here, so without this the whole text would be one component.
  std::replace(native.begin(), native.end(), '\\', '/');
  return boost::filesystem::path(native);
}

bool is_valid_path_text(const std::string& text) { return text.find('\0') == std::string::npos; }

bool is_valid_path(const boost::filesystem::path& path) {
  return is_valid_path_text(path.native());
}

int open_for_writing_once(const boost::filesystem::path& path, WriteOpen how,
                          boost::system::error_code& error) {
  // O_NOFOLLOW and O_EXCL refuse a link at the last component, also one put
  // there after the caller looked; O_NONBLOCK keeps a FIFO put there from
  // waiting for a reader.
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // Creating fails with EEXIST if the name is taken; the other mode needs an existing file and
  // empties it.
  flags |= how == WriteOpen::kCreateNew ? O_CREAT | O_EXCL : O_TRUNC;
  FileDescriptor file(::open(path.c_str(), flags, 0666));
  if (file.fd < 0) {
    error.assign(errno, boost::system::system_category());
    return 1;
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) {
    error.assign(errno, boost::system::system_category());
    return 1;
  }
  // A FIFO that already has a reader does open, so the kind is checked on the descriptor.
  if (!S_ISREG(st.st_mode)) {
    error.assign(EINVAL, boost::system::system_category());
    return 1;
  }
  error.clear();
  return 0;
}

int remove_without_following(const boost::filesystem::path& path,
                             boost::system::error_code& error) {
  // Removes a symbolic link itself, never its target.
  if (std::remove(path.c_str()) != 0) {
    error.assign(errno, boost::system::system_category());
    return 1;
  }
  error.clear();
  return 0;
}
