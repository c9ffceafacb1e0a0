/*
 * Gives tests throwaway directory trees and a registry laid out as plain files. ScopedRegistry
 * builds on TempTree: its constructor stores the product root's path as a value file, and later
 * values go through the same TempTree::write, which turns a failed write into an exception. The
 * full-disk stop is separate and ends the process at once.
 */
#include "support/temp_tree.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

TempTree::TempTree()
    : root(fs::temp_directory_path() / fs::unique_path("glitchpost-test-%%%%-%%%%-%%%%")) {
  fs::create_directories(root);
}

TempTree::~TempTree() {
  boost::system::error_code ignored;
  fs::remove_all(root, ignored);
}

std::string TempTree::path(const std::string& relative) const { return (root / relative).string(); }

bool is_full_disk_error(int error) { return error == ENOSPC || error == EDQUOT; }

void stop_for_full_disk(const std::string& what, int stream) {
  const std::string text =
      "The disk is full, so the fuzzer stops; nothing was found in this run (" + what +
      "). Free some space and run it again.\n";
  if (::write(stream, text.data(), text.size()) < 0) std::_Exit(3);
  std::_Exit(3);
}

void TempTree::write(const std::string& relative, const std::string& bytes) const {
  const fs::path file = root / relative;
  fs::create_directories(file.parent_path());
  errno = 0;
  std::FILE* out = std::fopen(file.c_str(), "wb");
  const bool written = out != nullptr &&
                       std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() &&
                       std::fflush(out) == 0;
  // Saved before fclose, which may change errno. The file is closed even after a failed write, and
  // a failing close is reported only when the write itself succeeded, so the first error wins.
  const int error = errno;
  if (out != nullptr && std::fclose(out) != 0 && written) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
  }
  if (!written)
    throw std::system_error(error, std::generic_category(), "cannot write " + file.string());
}

// The member variable is declared last and so destroyed first: the environment is restored before
// the trees are removed.
ScopedRegistry::ScopedRegistry()
    : config_key_dir("HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Vantrell/KTX Config/Config"),
      variable("GLITCHPOST_REGISTRY", registry.root.string()) {
  set_config_string("PRODUCT_ROOT_D", product.root.string());
}

void ScopedRegistry::set_config_value(const std::string& name, const std::string& bytes) const {
  registry.write(config_key_dir + "/" + name, bytes);
}

void ScopedRegistry::set_config_string(const std::string& name, const std::string& text) const {
  // Appending a literal "\0" would add nothing, since it reads as an empty C string.
  set_config_value(name, text + std::string(1, '\0'));
}
