/*
 * Reads configuration strings from the 32-bit view of the registry. read_registry_string does the
 * work, and product_root and read_group_id tidy its result, so a missing value reaches them as an
 * empty string.
 */
#include "identity/registry.h"

#include <windows.h>

#include <boost/algorithm/string/trim.hpp>

#include "base/scoped.h"

const char kConfigurationKey[] = "SOFTWARE\\Vantrell\\KTX Config\\Config";

std::string read_registry_string(const char* subkey, const char* value_name) {
  std::string result;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return result;
  }
  // Closes the key on every later return, and also when allocating the buffer throws.
  const ScopedKey owner(key);
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExA(key, value_name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return result;
  }
  std::string buffer(size, '\0');
  // Here size passes the buffer's capacity in and the data's length out; a value that has grown
  // meanwhile fails the call and gives an empty result.
  if (RegQueryValueExA(key, value_name, nullptr, &type, reinterpret_cast<LPBYTE>(&buffer[0]),
                       &size) != ERROR_SUCCESS) {
    return result;
  }
  // A value that shrank between the two queries reports its new size; the
  // zero bytes behind it are not data.
  if (size < buffer.size()) buffer.resize(size);
  if (!buffer.empty()) buffer.pop_back();
  result.swap(buffer);
  return result;
}

std::string product_root() {
  std::string root = read_registry_string(kConfigurationKey, "PRODUCT_ROOT_D");
  // The empty test comes first because back() needs at least one character.
  if (root.empty() || root.back() != '\\') root += '\\';
  return root;
}

std::string read_group_id() {
  std::string group_id = read_registry_string(kConfigurationKey, "SendFeedbackGroupId");
  boost::algorithm::trim(group_id);
  return group_id;
}
