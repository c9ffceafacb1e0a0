#include "base/file_path.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <boost/system/error_code.hpp>

#include "base/scoped.h"

namespace {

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

int open_regular_file_for_reading(const boost::filesystem::path& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid() || GetFileType(file.value) != FILE_TYPE_DISK) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file.value), _O_RDONLY | _O_TEXT);
  // On success the descriptor owns the handle; _close closes both.
  if (fd >= 0) file.give_up();
  return fd;
}
