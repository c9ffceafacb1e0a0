// Reading the product's configuration from the registry.
#ifndef GLITCHPOST_IDENTITY_REGISTRY_H_
#define GLITCHPOST_IDENTITY_REGISTRY_H_

#include <string>

// The product's configuration key, below HKEY_LOCAL_MACHINE, always read in
// the 32-bit view of the registry.
extern const char kConfigurationKey[];

// The data of a value of `subkey` (below HKEY_LOCAL_MACHINE, 32-bit view)
// without its last byte, which for a string is its terminating NUL. Empty
// when the key or value is absent or unreadable, or the value has no bytes.
// Only an allocation failure throws, after the key has been closed.
std::string read_registry_string(const char* subkey, const char* value_name);

// The installation root, always ending in a backslash; a lone backslash when
// none is configured.
std::string product_root();

// The report's group id, trimmed; empty when absent or blank.
std::string read_group_id();

#endif  // GLITCHPOST_IDENTITY_REGISTRY_H_
