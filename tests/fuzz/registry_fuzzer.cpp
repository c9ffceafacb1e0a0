// The registry reader over arbitrary value bytes: read_registry_string gives
// the bytes less the last one, and the OS version query survives any version
// values (which of them the stand-in accepts is its own rows' to say, in
// stand_in_test.cpp: a copy of its parser here would share its faults).
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include <boost/filesystem/operations.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include "identity/os_info.h"
#include "identity/registry.h"
#include "support/temp_tree.h"

namespace {

// Removed with its tree when the fuzzer exits.
std::unique_ptr<ScopedRegistry> registry;
const char kVersionDir[] = "HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows NT/CurrentVersion/";

void fuzz_one(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string major = input.ConsumeRandomLengthString(8);
  const std::string minor = input.ConsumeRandomLengthString(8);
  const std::string build = input.ConsumeRandomLengthString(16);
  const std::string value = input.ConsumeRemainingBytesAsString();

  registry->set_config_value("Fuzzed", value);
  const std::string read = read_registry_string(kConfigurationKey, "Fuzzed");
  if (read != value.substr(0, value.empty() ? 0 : value.size() - 1)) std::abort();

  registry->registry.write(std::string(kVersionDir) + "CurrentMajorVersionNumber", major);
  registry->registry.write(std::string(kVersionDir) + "CurrentMinorVersionNumber", minor);
  registry->registry.write(std::string(kVersionDir) + "CurrentBuildNumber", build);
  const std::string text = os_version_string();
  if (!text.empty() && text.rfind("Windows ", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  registry = std::make_unique<ScopedRegistry>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Values are files: a disk that fills up fails their writes, which is no
  // finding of the reader's.
  try {
    fuzz_one(data, size);
  } catch (const std::system_error& e) {
    if (!is_full_disk_error(e.code().value())) throw;
    stop_for_full_disk(e.what());
  } catch (const boost::filesystem::filesystem_error& e) {
    if (!is_full_disk_error(e.code().value())) throw;
    stop_for_full_disk(e.what());
  }
  return 0;
}
