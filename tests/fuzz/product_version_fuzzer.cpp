// The version-file and release-file rules, for any file content: results
// must be pieces of the input, put together as the rules say.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "identity/product_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string registry_version = input.ConsumeRandomLengthString(32);
  const std::string file = input.ConsumeRemainingBytesAsString();

  const VersionAndBuild found = version_from_file(registry_version, file);
  const std::string first = file.substr(0, file.find(' '));
  const std::size_t last_space = file.rfind(' ');
  const std::string last = last_space == std::string::npos ? file : file.substr(last_space + 1);
  if (registry_version.empty() || first == registry_version) {
    if (found.version != first || found.build != last) std::abort();
  } else if (found.version != registry_version || !found.build.empty()) {
    std::abort();
  }

  const ReleaseVersion release = release_version_from_file(file);
  const std::string word = file.substr(0, file.find_first_of(" \t\n"));
  std::size_t dots = 0;
  for (char c : word) dots += c == '.';
  if (dots < 3) {
    if (!release.product_version.empty() || !release.microupdate_version.empty()) std::abort();
    return 0;
  }
  // Three parts, then the rest: together they are the first word again.
  const std::string prefix = "vantrell-" + release.product_version + "-";
  if (release.microupdate_version.compare(0, prefix.size(), prefix) != 0) std::abort();
  const std::string rest = release.microupdate_version.substr(prefix.size());
  if (release.product_version + "." + rest != word) std::abort();
  std::size_t version_dots = 0;
  for (char c : release.product_version) version_dots += c == '.';
  if (version_dots != 2) std::abort();
  return 0;
}
