#include "identity/file_path.h"

#include <algorithm>

boost::filesystem::path file_system_path(const std::string& text) {
  std::string native = text;
  std::replace(native.begin(), native.end(), '\\', '/');
  return boost::filesystem::path(native);
}
