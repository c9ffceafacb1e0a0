/*
 * Checks which string read_registry_string makes of stored bytes, and what product_root and
 * read_group_id make of such a string. The tests put values into a ScopedRegistry, call the reader
 * and compare. A missing value reads as an empty string, and the expectations for product_root and
 * read_group_id include that case.
 */
#include "identity/registry.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "stand_in_hooks.h"
#include "support/temp_tree.h"

namespace {

TEST(ReadRegistryString, DropsTheLastByteOfAnyValue) {
  const struct {
    const char* name;
    // Given an explicit length where it holds a NUL, since a plain literal would end at the first
    // one: the 12 keeps the NUL behind the 11 characters of the path.
    std::string bytes;
    std::string want;
  } cases[] = {
      {"string with its NUL", std::string("C:\\Vantrell\0", 12), "C:\\Vantrell"},
      {"string without NUL loses its last character", "C:\\Vantrell", "C:\\Vantrel"},
      {"inner NUL stays", std::string("a\0b\0", 4), std::string("a\0b", 3)},
      {"zero bytes", "", ""},
      {"one byte", "x", ""},
      {"a DWORD gives its raw bytes", std::string("\x0a\0\0\0", 4), std::string("\x0a\0\0", 3)},
      {"bytes of the ANSI code page kept", std::string("caf\xe9\0", 5), "caf\xe9"},
  };
  for (const auto& c : cases) {
    ScopedRegistry registry;
    registry.set_config_value("Value", c.bytes);
    EXPECT_EQ(read_registry_string(kConfigurationKey, "Value"), c.want) << c.name;
  }
}

// The product rewrites a value between the size query and the data query:
// the data query reports the new, smaller size, and the bytes the first
// size left room for behind it are no data.
const ScopedRegistry* shrinking_registry = nullptr;

TEST(ReadRegistryString, ValueThatShrankBetweenTheQueries) {
  ScopedRegistry registry;
  registry.set_config_string("Shrinks", "17.8.11 and a long tail");
  shrinking_registry = &registry;
  // Captures nothing, so it reaches the registry through the pointer set above. The text shrinks
  // from 23 characters to 4 after the size query; a reader that kept the first size would return
  // more than 17.9.
  stand_in_before_value_data = [](const char* name) {
    if (std::string(name) == "Shrinks") shrinking_registry->set_config_string("Shrinks", "17.9");
  };
  const std::string read = read_registry_string(kConfigurationKey, "Shrinks");
  // Cleared before the registry goes out of scope: a later read of this name would otherwise
  // follow a dangling pointer.
  stand_in_before_value_data = nullptr;
  EXPECT_EQ(read, "17.9");
}

TEST(ReadRegistryString, AbsentKeyOrValueOrOtherViewIsEmpty) {
  ScopedRegistry registry;
  registry.registry.write("HKEY_LOCAL_MACHINE/SOFTWARE/Vantrell/KTX Config/Config/Only64",
                          std::string("x\0", 2));
  EXPECT_EQ(read_registry_string(kConfigurationKey, "Missing"), "");
  EXPECT_EQ(read_registry_string(kConfigurationKey, "Only64"), "");
  EXPECT_EQ(read_registry_string("SOFTWARE\\Vantrell\\No Such Key", "PRODUCT_ROOT_D"), "");
}

// Only a backslash counts as the closing separator: a path ending in / still gets one, and an
// empty or absent value becomes a lone backslash.
TEST(ProductRoot, AlwaysEndsWithOneBackslash) {
  const struct {
    const char* stored;  // nullptr: value absent
    const char* want;
  } cases[] = {
      {"C:\\Vantrell\\", "C:\\Vantrell\\"},
      {"C:\\Vantrell", "C:\\Vantrell\\"},
      {"/opt/vantrell/", "/opt/vantrell/\\"},
      {"", "\\"},
      {nullptr, "\\"},
  };
  for (const auto& c : cases) {
    ScopedRegistry registry;
    if (c.stored) {
      registry.set_config_string("PRODUCT_ROOT_D", c.stored);
    } else {
      boost::filesystem::remove(registry.registry.root / registry.config_key_dir /
                                "PRODUCT_ROOT_D");
    }
    EXPECT_EQ(product_root(), c.want) << (c.stored ? c.stored : "(absent)");
  }
}

// Trimming works on the ends only, so the space inside "group 7" stays.
TEST(ReadGroupId, TrimsClassicWhiteSpaceOnly) {
  const struct {
    std::string stored;
    std::string want;
  } cases[] = {
      {" \t\n\v\f\rgroup 7\r\n", "group 7"},
      {" \t\r\n ", ""},
      {"\xa0group\xa0", "\xa0group\xa0"},  // not a space in the classic locale
  };
  for (const auto& c : cases) {
    ScopedRegistry registry;
    registry.set_config_string("SendFeedbackGroupId", c.stored);
    EXPECT_EQ(read_group_id(), c.want) << c.stored;
  }
  ScopedRegistry absent;
  EXPECT_EQ(read_group_id(), "");
}

}  // namespace
