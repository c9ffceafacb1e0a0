// Discovering the installed product's version from the registry and the
// small text files under the installation root.
#ifndef GLITCHPOST_IDENTITY_PRODUCT_VERSION_H_
#define GLITCHPOST_IDENTITY_PRODUCT_VERSION_H_

#include <string>

struct ErrorReport;

// The whole content of a file, trimmed at both ends; empty when the file
// cannot be opened. Only a path conversion or allocation failure throws.
std::string read_trimmed_file(const std::string& path);

struct VersionAndBuild {
  std::string version;  // empty: leave the record's version as it is
  std::string build;    // empty: leave the record's build as it is
};

// The version file supplies version and build only when there is no registry
// version or its first space-separated token is exactly that version.
VersionAndBuild version_from_file(const std::string& registry_version,
                                  const std::string& version_file);

struct ReleaseVersion {
  std::string product_version;  // empty: the file has no usable version
  std::string microupdate_version;
};

// The release file's first word, when it has at least four dotted parts.
ReleaseVersion release_version_from_file(const std::string& release_file);

// Fills the record's five product fields. A step that fails unexpectedly
// prints one line on standard error and discovery goes on with the next.
void discover_product_version(ErrorReport& report);

#endif  // GLITCHPOST_IDENTITY_PRODUCT_VERSION_H_
