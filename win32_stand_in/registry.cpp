// Registry calls of the Win32 stand-in.
//
// The registry is a directory tree. Its root is the directory named by
// GLITCHPOST_REGISTRY, else the build-time default. A key
// HKEY_LOCAL_MACHINE\A\B is the directory <root>/HKEY_LOCAL_MACHINE/A/B; a
// value is a regular file in it, named as the value, whose bytes are the data
// exactly as RegQueryValueExA delivers them. Anything that is not a readable
// regular file is no value. The tree keeps no value types: every value
// reports REG_BINARY. Names are matched without regard to ASCII case, as
// Windows matches them: an entry of exactly the name given wins, else the
// first in byte order that differs only in case. Key and value names that
// the file system cannot hold ("." and "..", names with a slash) do not
// exist.
#include <windows.h>

#include "stand_in_hooks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef GLITCHPOST_REGISTRY_DEFAULT
#error "GLITCHPOST_REGISTRY_DEFAULT must name the default registry directory"
#endif

void (*stand_in_before_value_data)(const char* value_name) = nullptr;

// An open key: the directory that holds its values.
struct HKEY__ {
  std::string directory;
};

namespace {

const char* predefined_key_name(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  return nullptr;
}

std::string registry_root() {
  const char* root = std::getenv("GLITCHPOST_REGISTRY");
  return root != nullptr && *root != '\0' ? root : GLITCHPOST_REGISTRY_DEFAULT;
}

bool is_storable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y && !(x < 0x80 && y < 0x80 && std::tolower(x) == std::tolower(y))) return false;
  }
  return true;
}

// The entry of `directory` that `name` names as Windows matches names: the
// exact one, else the first in byte order that differs only in ASCII case;
// `name` itself when there is none (and the lookup then finds nothing).
std::string entry_name(const std::string& directory, const std::string& name) {
  struct stat st;
  if (::lstat((directory + "/" + name).c_str(), &st) == 0) return name;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return name;
  std::vector<std::string> matches;
  while (const dirent* entry = ::readdir(dir)) {
    if (same_ignoring_case(entry->d_name, name)) matches.push_back(entry->d_name);
  }
  ::closedir(dir);
  if (matches.empty()) return name;
  return *std::min_element(matches.begin(), matches.end());
}

// The directory of `key`, or an empty string for an invalid handle.
std::string key_directory(HKEY key) {
  if (key == nullptr) return std::string();
  if (const char* name = predefined_key_name(key)) return registry_root() + "/" + name;
  return key->directory;
}

LSTATUS open_key(HKEY parent, LPCSTR sub_key, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  // Win32 sets the key to NULL before anything can fail.
  *result = nullptr;
  std::string directory = key_directory(parent);
  if (directory.empty()) return ERROR_INVALID_HANDLE;

  std::vector<std::string> parts;
  std::string part;
  for (const char* c = sub_key != nullptr ? sub_key : "";; ++c) {
    if (*c == '\\' || *c == '\0') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
      if (*c == '\0') break;
    } else {
      part += *c;
    }
  }
  for (const std::string& p : parts) {
    if (!is_storable_name(p)) return ERROR_FILE_NOT_FOUND;
  }
  // 64-bit Windows shows 32-bit programs HKLM\SOFTWARE\X at
  // HKLM\SOFTWARE\WOW6432Node\X; KEY_WOW64_32KEY asks for that view.
  if ((desired & KEY_WOW64_32KEY) != 0 && parent == HKEY_LOCAL_MACHINE && !parts.empty() &&
      same_ignoring_case(parts[0], "SOFTWARE") &&
      !(parts.size() > 1 && same_ignoring_case(parts[1], "WOW6432Node"))) {
    parts.insert(parts.begin() + 1, "WOW6432Node");
  }
  for (const std::string& p : parts) directory += "/" + entry_name(directory, p);

  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  ::close(fd);
  *result = new HKEY__{directory};
  return ERROR_SUCCESS;
}

// An open value file: a readable regular file of at most 4 GiB - 1 bytes.
// O_NONBLOCK: a FIFO would otherwise hold the open until a writer came; it
// opens at once and is then no value, as is every other kind of file.
struct ValueFile {
  explicit ValueFile(const std::string& path)
      : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<unsigned long long>(st.st_size) <= 0xFFFFFFFFull) {
      size = static_cast<DWORD>(st.st_size);
      ok = true;
    }
  }
  ~ValueFile() {
    if (fd >= 0) ::close(fd);
  }
  ValueFile(const ValueFile&) = delete;
  ValueFile& operator=(const ValueFile&) = delete;

  int fd;
  DWORD size = 0;
  bool ok = false;
};

// Reads up to `capacity` bytes into `data`; the number read, or -1. One byte
// more than the size is asked for, so that a value that grew is noticed.
long long read_up_to(int fd, LPBYTE data, DWORD capacity, bool& more) {
  unsigned long long total = 0;
  while (total < capacity) {
    ssize_t n = ::read(fd, data + total, capacity - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    total += static_cast<unsigned long long>(n);
  }
  BYTE probe;
  ssize_t n;
  do {
    n = ::read(fd, &probe, 1);
  } while (n < 0 && errno == EINTR);
  more = n > 0;
  return n < 0 ? -1 : static_cast<long long>(total);
}

LSTATUS query_value(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                    LPDWORD data_size) {
  if (reserved != nullptr || (data != nullptr && data_size == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string directory = key_directory(key);
  if (directory.empty()) return ERROR_INVALID_HANDLE;
  std::string name = value_name != nullptr ? value_name : "";
  if (!is_storable_name(name)) return ERROR_FILE_NOT_FOUND;
  if (data != nullptr && stand_in_before_value_data != nullptr) {
    stand_in_before_value_data(name.c_str());
  }
  ValueFile file(directory + "/" + entry_name(directory, name));
  if (!file.ok) return ERROR_FILE_NOT_FOUND;
  if (data == nullptr) {
    if (type != nullptr) *type = REG_BINARY;
    if (data_size != nullptr) *data_size = file.size;
    return ERROR_SUCCESS;
  }
  if (*data_size < file.size) {
    if (type != nullptr) *type = REG_BINARY;
    *data_size = file.size;
    return ERROR_MORE_DATA;
  }
  // Read straight into the caller's buffer: a value is never held twice.
  bool more = false;
  long long got = read_up_to(file.fd, data, *data_size, more);
  if (got < 0) return ERROR_FILE_NOT_FOUND;
  if (more) {
    // It grew past the buffer since the size was taken; as Win32 does, the
    // buffer's content is then undefined.
    struct stat st;
    *data_size =
        ::fstat(file.fd, &st) == 0 && static_cast<unsigned long long>(st.st_size) <= 0xFFFFFFFFull
            ? static_cast<DWORD>(st.st_size)
            : *data_size;
    if (type != nullptr) *type = REG_BINARY;
    return ERROR_MORE_DATA;
  }
  if (type != nullptr) *type = REG_BINARY;
  *data_size = static_cast<DWORD>(got);
  return ERROR_SUCCESS;
}

}  // namespace

// A C interface must not let an exception out; allocation failures become
// the error code Win32 uses for them.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD /*options*/, REGSAM desired, PHKEY result) {
  try {
    return open_key(key, sub_key, desired, result);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD data_size) {
  try {
    return query_value(key, value_name, reserved, type, data, data_size);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (predefined_key_name(key) == nullptr) delete key;
  return ERROR_SUCCESS;
}
