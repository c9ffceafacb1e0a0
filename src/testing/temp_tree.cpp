#include "testing/temp_tree.h"

#include <stdexcept>
#include <string>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

TempTree::TempTree()
    : root(fs::temp_directory_path() / fs::unique_path("glitchpost-test-%%%%-%%%%-%%%%")) {
  fs::create_directories(root);
}

TempTree::~TempTree() {
  // With an error code passed in, a failed removal leaves files behind instead of throwing out of
  // the destructor, which would terminate the process.
  boost::system::error_code ignored;
  fs::remove_all(root, ignored);
}

std::string TempTree::path(const std::string& relative) const { return (root / relative).string(); }

void TempTree::write(const std::string& relative, const std::string& bytes) const {
  const fs::path file = root / relative;
  fs::create_directories(file.parent_path());
  fs::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The initializer of variable reads registry.root, so registry must be declared before it in the
// class.
ScopedRegistry::ScopedRegistry()
    : config_key_dir("HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Vantrell/KTX Config/Config"),
      variable("GLITCHPOST_REGISTRY", registry.root.string()) {
  set_config_string("PRODUCT_ROOT_D", product.root.string());
}

void ScopedRegistry::set_config_value(const std::string& name, const std::string& bytes) const {
  registry.write(config_key_dir + "/" + name, bytes);
}

void ScopedRegistry::set_config_string(const std::string& name, const std::string& text) const {
  // The reader drops a value's last byte: "abc" is stored as four bytes and reads back whole;
  // without the NUL it would read as "ab".
  set_config_value(name, text + std::string(1, '\0'));
}
