// Test fixtures: temporary directory trees and a private stand-in registry.
#ifndef GLITCHPOST_TESTS_SUPPORT_TEMP_TREE_H_
#define GLITCHPOST_TESTS_SUPPORT_TEMP_TREE_H_

#include <string>

#include <boost/filesystem/path.hpp>

#include "support/scoped_variable.h"

// A fuzzer whose files no longer fit has found nothing: it says so on
// `stream` (standard error, unless the fuzzer has it captured and gives the
// descriptor it kept) and ends with exit code 3, instead of ending as a crash
// whose log and artifact the full disk cuts short.
bool is_full_disk_error(int error);
[[noreturn]] void stop_for_full_disk(const std::string& what, int stream = 2);

// A fresh directory, removed with everything in it when the object goes.
struct TempTree {
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Writes `bytes` to the file at `relative` (slash-separated), creating the
  // directories on the way. Throws std::system_error with the system's reason.
  void write(const std::string& relative, const std::string& bytes) const;
  std::string path(const std::string& relative) const;

  boost::filesystem::path root;
};

// Points the stand-in registry (GLITCHPOST_REGISTRY) at a private tree whose
// configuration key names an empty product root, so that nothing of the
// machine running the tests is discovered. Restores the variable afterwards.
struct ScopedRegistry {
  ScopedRegistry();

  // A value of the configuration key in the 32-bit view, as raw bytes.
  void set_config_value(const std::string& name, const std::string& bytes) const;
  // A string value: the text and its terminating NUL.
  void set_config_string(const std::string& name, const std::string& text) const;

  TempTree registry;
  TempTree product;            // the product root PRODUCT_ROOT_D names
  std::string config_key_dir;  // relative to registry.root
  ScopedVariable variable;
};

#endif  // GLITCHPOST_TESTS_SUPPORT_TEMP_TREE_H_
