// The contract fixture on the stand-in: its registry is a directory tree
// (GLITCHPOST_REGISTRY), its file names are bytes.
#include "contract_fixture.h"

#include "support/scoped_variable.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

ContractMachine::ContractMachine()
    : key_("SOFTWARE\\glitchpost-contract"),
      root_(fs::temp_directory_path() / fs::unique_path("contract-%%%%-%%%%-%%%%")),
      directory_(root_ / "files") {
  fs::create_directories(root_ / "registry" / "HKEY_LOCAL_MACHINE");
  fs::create_directories(directory_);
  settings_ =
      std::make_shared<ScopedVariable>("GLITCHPOST_REGISTRY", (root_ / "registry").string());
  // A stand-in machine has a version as Windows keeps it; Windows has its own.
  const fs::path version =
      root_ / "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows NT/CurrentVersion";
  fs::create_directories(version);
  // The explicit length keeps the NULs, at the first of which a plain literal would end. The bytes
  // 0a 00 00 00 are 10 with the lowest byte first, as a DWORD is stored.
  fs::ofstream(version / "CurrentMajorVersionNumber", std::ios::binary)
      << std::string("\x0a\0\0\0", 4);
  fs::ofstream(version / "CurrentMinorVersionNumber", std::ios::binary) << std::string(4, '\0');
  // Kept as text: five digits and the NUL make six bytes.
  fs::ofstream(version / "CurrentBuildNumber", std::ios::binary) << std::string("19041\0", 6);
}

ContractMachine::~ContractMachine() {
  // Must come before the removal: members are destroyed only after this body, and until then the
  // variable would name a deleted tree.
  settings_.reset();
  boost::system::error_code ignored;
  fs::remove_all(root_, ignored);
}

void ContractMachine::set_value(View view, const std::string& subkey, const std::string& name,
                                ValueKind kind, const std::string& bytes) {
  fs::path key = root_ / "registry/HKEY_LOCAL_MACHINE/SOFTWARE";
  if (view == View::k32) key /= "WOW6432Node";
  // Drops the leading SOFTWARE, already in the path, so that the view's directory can go between.
  // In the 32-bit view, subkey App becomes SOFTWARE/WOW6432Node/glitchpost-contract/App.
  key /= key_.substr(key_.find('\\') + 1);
  std::string rest = subkey;
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  if (!rest.empty()) key /= rest;
  fs::create_directories(key);
  fs::ofstream out(key / name, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (kind == ValueKind::kString) out << '\0';
}

void ContractMachine::write_file(const std::string& name, const std::string& bytes) const {
  fs::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
}

void ContractMachine::make_read_only(const std::string& name) const {
  fs::permissions(path(name),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

bool ContractMachine::make_link(const std::string& name, const std::string& target,
                                bool /*directory*/) const {
  // The target need not exist, so a dangling link can be made too. POSIX links do not distinguish
  // files from directories, so the flag has no use here.
  return ::symlink(path(target).c_str(), path(name).c_str()) == 0;
}

bool make_pipe(int descriptors[2]) { return ::pipe(descriptors) == 0; }

bool write_all(int descriptor, const std::string& bytes) {
  std::size_t done = 0;
  // One write may take only part of the bytes, so each turn continues at done; an interrupted call
  // is repeated. Empty bytes succeed without a call.
  while (done < bytes.size()) {
    const ssize_t n = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int run_self_without_standard_output(const std::string& gtest_filter, const fs::path& result) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  // The new program image inherits the closed descriptor 1 and the variable, which is set in the
  // child so that the parent's environment stays unchanged. If execl fails, _exit ends the child
  // with 127 without flushing the stdio buffers copied from the parent.
  if (child == 0) {
    ::close(1);
    ::setenv("GLITCHPOST_CONTRACT_RESULT", result.c_str(), 1);
    const std::string filter = "--gtest_filter=" + gtest_filter;
    ::execl("/proc/self/exe", "contract-child", filter.c_str(), "--gtest_also_run_disabled_tests",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool running_under_wine() { return false; }
