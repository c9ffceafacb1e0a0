/*
 * Leaves narrow text to the path class's own conversion, separators unchanged.
 */
#include "identity/file_path.h"

boost::filesystem::path file_system_path(const std::string& text) {
  return boost::filesystem::path(text);
}
