// What the contract tests set up, each platform through its own means: the
// stand-in's directory tree and POSIX calls natively, the registry and file
// calls of Windows itself for the .exe. The rows never write the registry
// or make a link themselves, so the same rows hold on both.
#ifndef GLITCHPOST_WIN32_STAND_IN_CONTRACT_CONTRACT_FIXTURE_H_
#define GLITCHPOST_WIN32_STAND_IN_CONTRACT_CONTRACT_FIXTURE_H_

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

enum class View { k32, k64 };

// The kind of value as Windows stores it. The stand-in's tree keeps no
// types: there every value is REG_BINARY, its bytes as given.
enum class ValueKind { kString, kBinary, kDword };

// A private registry key below HKEY_LOCAL_MACHINE\SOFTWARE in both views and
// a private directory, both removed with everything in them afterwards.
class ContractMachine {
 public:
  ContractMachine();
  ~ContractMachine();
  ContractMachine(const ContractMachine&) = delete;
  ContractMachine& operator=(const ContractMachine&) = delete;

  // This machine's key, relative to HKEY_LOCAL_MACHINE, as a program names
  // it in either view: "SOFTWARE\\<unique name>".
  const std::string& key() const { return key_; }
  // Stores a value of key()\`subkey` (empty: key() itself) in one view. A
  // kString value is `bytes` as ANSI text; Windows adds its NUL, and so does
  // the fixture for the stand-in, so that both deliver the same bytes.
  void set_value(View view, const std::string& subkey, const std::string& name, ValueKind kind,
                 const std::string& bytes);

  // The private directory and a file in it.
  const boost::filesystem::path& directory() const { return directory_; }
  boost::filesystem::path path(const std::string& name) const { return directory_ / name; }
  void write_file(const std::string& name, const std::string& bytes) const;
  // A file that no one may write to (the read-only attribute on Windows).
  void make_read_only(const std::string& name) const;
  // A symbolic link `name` to `target`; false where this platform or its
  // rights cannot make one.
  bool make_link(const std::string& name, const std::string& target, bool directory) const;

 private:
  std::string key_;
  boost::filesystem::path root_;  // everything the machine made
  boost::filesystem::path directory_;
  // What this platform's fixture holds set while the machine lives (the
  // stand-in: its registry variable), put back when it goes.
  std::shared_ptr<void> settings_;
};

// A pipe of this platform's C runtime: descriptors [0] read and [1] write.
bool make_pipe(int descriptors[2]);
// Writes all of `bytes` to a descriptor of make_pipe.
bool write_all(int descriptor, const std::string& bytes);
// The value of environment variable `name` as libcurl reads it (the process
// environment block on Windows, the C library's environment here).
std::optional<std::string> environment_value(const char* name);
// Runs the test named by `gtest_filter` of this very program in a child
// process started without standard output, with GLITCHPOST_CONTRACT_RESULT
// naming the file `result` for it to write; the child's exit code, or -1.
int run_self_without_standard_output(const std::string& gtest_filter,
                                     const boost::filesystem::path& result);
// True when the rows run under Wine, whose departures from Windows a row
// names when it skips there.
bool running_under_wine();

#endif  // GLITCHPOST_WIN32_STAND_IN_CONTRACT_CONTRACT_FIXTURE_H_
