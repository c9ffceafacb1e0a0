/*
 * Fills the record's version, build, micro-update, revision and branch from registry values and
 * small text files under the product root. discover_product_version reads the registry version
 * first, then runs its file steps in a fixed order, because the release file overrides what the
 * version file gave and the InstalledPatches value counts only when no micro-update was set before
 * it. The two parsing functions work on text alone and return empty strings for "nothing found",
 * which lets the callers leave the record's defaults in place.
 */
#include "identity/product_version.h"

#include <exception>
#include <iostream>
#include <vector>

#include <io.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "base/error_report.h"
#include "base/file_path.h"
#include "base/scoped.h"
#include "identity/registry.h"

namespace {

template <typename Step>
void guarded(const char* message, Step step) {
  // Only std::exception is caught, so one failed step costs its own fields and the next step still
  // runs.
  try {
    step();
  } catch (const std::exception& e) {
    std::cerr << message << e.what() << std::endl;
  }
}

// Applies the release file under the product root to the record.
void apply_release_file(ErrorReport& report) {
  ReleaseVersion release =
      release_version_from_file(read_trimmed_file(product_root() + "etc\\vantrell-release"));
  if (release.product_version.empty()) return;
  report.product_version = release.product_version;
  report.microupdate_version = release.microupdate_version;
}

}  // namespace

std::string read_trimmed_file(const std::string& path) {
  std::string content;
  if (!is_valid_path_text(path)) return content;
  // Opening a FIFO or a device could wait for the other end with no bound,
  // and a kind checked before the open could be swapped meanwhile: only what
  // the open gave counts, and only a regular file is a product file.
  const ScopedDescriptor file(open_regular_file_for_reading(file_system_path(path)));
  if (!file.valid()) return content;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const int n = _read(file.value, chunk.data(), static_cast<unsigned int>(chunk.size()));
    // Zero is the end of the file and a negative count an error; both end the loop and keep the
    // bytes read so far.
    if (n <= 0) break;
    content.append(chunk.data(), static_cast<std::size_t>(n));
  }
  boost::algorithm::trim(content);
  return content;
}

VersionAndBuild version_from_file(const std::string& registry_version,
                                  const std::string& version_file) {
  std::vector<std::string> tokens;
  // Adjacent spaces are not merged, so a trailing space makes the last token, and with it the
  // build, empty. Empty text still gives one empty token, which keeps front() and back() valid.
  boost::algorithm::split(tokens, version_file, boost::algorithm::is_from_range(' ', ' '));
  VersionAndBuild found{registry_version, std::string()};
  if (registry_version.empty() || tokens.front() == registry_version) {
    found.version = tokens.front();
    found.build = tokens.back();
  }
  return found;
}

ReleaseVersion release_version_from_file(const std::string& release_file) {
  std::vector<std::string> words;
  boost::algorithm::split(words, release_file, boost::algorithm::is_any_of(" \t\n"));
  std::vector<std::string> parts;
  boost::algorithm::split(parts, words.front(), boost::algorithm::is_from_range('.', '.'));
  ReleaseVersion release;
  // Index 3 starts the micro-update, so three parts such as "18.0.34" are not enough.
  if (parts.size() < 4) return release;
  release.product_version =
      boost::algorithm::join(std::vector<std::string>(parts.begin(), parts.begin() + 3), ".");
  // "18.0.34.2.7" gives the version "18.0.34" and the micro-update "vantrell-18.0.34-2.7".
  release.microupdate_version =
      "vantrell-" + release.product_version + "-" +
      boost::algorithm::join(std::vector<std::string>(parts.begin() + 3, parts.end()), ".");
  return release;
}

void discover_product_version(ErrorReport& report) {
  const std::string root = product_root();
  std::string registry_version = read_registry_string(kConfigurationKey, "PANEL_VERSION");
  if (registry_version.empty()) {
    registry_version = read_registry_string(kConfigurationKey, "PRODUCT_VERSION");
  }

  guarded("Failed to determine product version: ", [&] {
    VersionAndBuild found =
        version_from_file(registry_version, read_trimmed_file(root + "version"));
    // An empty result must not overwrite the "unknown" set by the record's constructor.
    if (!found.version.empty()) report.product_version = found.version;
    if (!found.build.empty()) report.product_build = found.build;
  });
  guarded("Failed to determine product version and update using release file: ",
          [&] { apply_release_file(report); });
  guarded("Failed to determine product microupdate version: ", [&] {
    // Must run after the release file step, whose micro-update takes precedence.
    if (report.microupdate_version.empty()) {
      report.microupdate_version = read_registry_string(kConfigurationKey, "InstalledPatches");
    }
  });
  guarded("Failed to determine product revision: ",
          [&] { report.product_revision = read_trimmed_file(root + ".revision"); });
  guarded("Failed to determine product branch: ",
          [&] { report.product_branch = read_trimmed_file(root + ".branch"); });
}
