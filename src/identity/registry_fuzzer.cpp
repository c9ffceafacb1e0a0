// The registry reader over arbitrary value bytes: read_registry_string gives
// the bytes less the last one, and GetVersionExA accepts exactly the
// well-formed version values.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include <boost/filesystem/operations.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include "identity/os_info.h"
#include "identity/registry.h"
#include "testing/temp_tree.h"

namespace {

// Created once before the first input and shared by all runs, so fuzz_one writes every value it
// depends on anew each time.
ScopedRegistry* registry;
const char kVersionDir[] = "HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows NT/CurrentVersion/";

// Accepts one or more digits followed by a single NUL, up to 4294967295. The bound is checked
// after each digit, so the 64-bit value cannot overflow before it is refused. After a false
// return, value may hold a partial number.
bool decimal_with_nul(const std::string& bytes, std::uint64_t& value) {
  if (bytes.size() < 2 || bytes.back() != '\0') return false;
  value = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(bytes[i] - '0');
    if (value > 0xFFFFFFFFu) return false;
  }
  return true;
}

// Needs at least four bytes. The bytes 0A 00 00 00 give 10; the cast to unsigned char keeps a byte
// from 80 up from being sign-extended over the others.
std::uint32_t little_endian(const std::string& bytes) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

void fuzz_one(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Up to eight bytes, so that lengths on both sides of the required four occur.
  const std::string major = input.ConsumeRandomLengthString(8);
  const std::string minor = input.ConsumeRandomLengthString(8);
  const std::string build = input.ConsumeRandomLengthString(16);
  const std::string value = input.ConsumeRemainingBytesAsString();

  registry->set_config_value("Fuzzed", value);
  const std::string read = read_registry_string(kConfigurationKey, "Fuzzed");
  // Three bytes "ab" and NUL must read back as "ab"; the last byte is dropped whatever it is, and
  // an empty value stays empty.
  if (read != value.substr(0, value.empty() ? 0 : value.size() - 1)) std::abort();

  registry->registry.write(std::string(kVersionDir) + "CurrentMajorVersionNumber", major);
  registry->registry.write(std::string(kVersionDir) + "CurrentMinorVersionNumber", minor);
  registry->registry.write(std::string(kVersionDir) + "CurrentBuildNumber", build);
  std::uint64_t build_number = 0;
  const bool well_formed =
      major.size() == 4 && minor.size() == 4 && decimal_with_nul(build, build_number);
  const std::string text = os_version_string();
  // Checks both directions: malformed values must give empty text, and well-formed ones must not.
  if (well_formed != !text.empty()) std::abort();
  // Testing well_formed first guarantees the four bytes little_endian indexes and a build number
  // that fits 32 bits.
  if (well_formed && text != format_os_version(little_endian(major), little_endian(minor),
                                               static_cast<std::uint32_t>(build_number))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  registry = new ScopedRegistry;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Values are files: a disk that fills up fails their writes, which is no
  // finding of the reader's.
  try {
    fuzz_one(data, size);
  } catch (const std::system_error& e) {
    // Any other error is rethrown, so it still counts as a finding.
    if (!is_full_disk_error(e.code().value())) throw;
    stop_for_full_disk(e.what());
  } catch (const boost::filesystem::filesystem_error& e) {
    if (!is_full_disk_error(e.code().value())) throw;
    stop_for_full_disk(e.what());
  }
  return 0;
}
