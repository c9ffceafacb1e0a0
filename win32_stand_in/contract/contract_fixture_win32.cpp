// The contract fixture on Windows: the registry written with RegCreateKeyExA
// and RegSetValueExA, files and links made with Win32's own calls.
#include "contract_fixture.h"

#include <fcntl.h>
#include <io.h>

#include <stdexcept>
#include <string>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace {

REGSAM view_flag(View view) { return view == View::k32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

// Removes the key and everything below it in one view. RegDeleteKeyExA refuses a key that still
// has subkeys, so the tree goes first. Results are ignored, since the key is often absent.
void delete_key(View view, const std::string& key) {
  HKEY software = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS | view_flag(view),
                    &software) != ERROR_SUCCESS) {
    return;
  }
  RegDeleteTreeA(software, key.c_str());
  RegDeleteKeyExA(software, key.c_str(), view_flag(view), 0);
  RegCloseKey(software);
}

}  // namespace

// The registry is shared by the whole system, so the process id keeps test programs running at the
// same time apart. Machines alive together in one process would share the key.
ContractMachine::ContractMachine()
    : key_("SOFTWARE\\glitchpost-contract-" + std::to_string(GetCurrentProcessId())),
      root_(fs::temp_directory_path() / fs::unique_path("contract-%%%%-%%%%-%%%%")),
      directory_(root_) {
  fs::create_directories(directory_);
  // Clears what an earlier process with the same id may have left. substr(9) drops "SOFTWARE\",
  // eight letters and the backslash, because delete_key opens SOFTWARE itself.
  for (View view : {View::k32, View::k64}) delete_key(view, key_.substr(9));
}

ContractMachine::~ContractMachine() {
  for (View view : {View::k32, View::k64}) delete_key(view, key_.substr(9));
  boost::system::error_code ignored;
  // Windows will not delete a file with the read-only attribute, which make_read_only sets, so
  // attributes are reset before remove_all. The error_code forms keep the destructor from
  // throwing.
  for (fs::recursive_directory_iterator it(directory_, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  fs::remove_all(directory_, ignored);
}

void ContractMachine::set_value(View view, const std::string& subkey, const std::string& name,
                                ValueKind kind, const std::string& bytes) {
  const std::string path = subkey.empty() ? key_ : key_ + "\\" + subkey;
  HKEY key = nullptr;
  // Creates the missing keys along the path, or opens the key if it exists, so several values can
  // be set under one subkey.
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                      KEY_SET_VALUE | view_flag(view), nullptr, &key, nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("RegCreateKeyExA " + path);
  }
  std::string data = bytes;
  DWORD type = REG_BINARY;
  if (kind == ValueKind::kString) {
    type = REG_SZ;
    // The NUL has to be part of the size handed over: "abc" is stored as 4 bytes. Other kinds go
    // in unchanged, so a kDword needs its four bytes in little-endian order.
    data += '\0';
  } else if (kind == ValueKind::kDword) {
    type = REG_DWORD;
  }
  const LSTATUS set =
      RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                     static_cast<DWORD>(data.size()));
  // Closed before the result is looked at, so the throw leaks no handle.
  RegCloseKey(key);
  if (set != ERROR_SUCCESS) throw std::runtime_error("RegSetValueExA " + name);
}

void ContractMachine::write_file(const std::string& name, const std::string& bytes) const {
  fs::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
}

void ContractMachine::make_read_only(const std::string& name) const {
  SetFileAttributesW(path(name).c_str(), FILE_ATTRIBUTE_READONLY);
}

// Both names are taken inside the private directory. Windows records in the link whether it leads
// to a directory, hence the flag. The attributes asked for are the link's own, so a dangling link
// still counts as made.
bool ContractMachine::make_link(const std::string& name, const std::string& target,
                                bool directory) const {
  // Wine 8.0's CreateSymbolicLinkW answers success and makes nothing.
  return CreateSymbolicLinkW(path(name).c_str(), path(target).c_str(),
                             directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) != 0 &&
         GetFileAttributesW(path(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Binary mode keeps the runtime from translating CR LF on the way through.
bool make_pipe(int descriptors[2]) { return _pipe(descriptors, 4096, _O_BINARY) == 0; }

bool write_all(int descriptor, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int n =
        _write(descriptor, bytes.data() + done, static_cast<unsigned int>(bytes.size() - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> environment_value(const char* name) {
  char buffer[1024];
  const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  // On success n leaves out the NUL; when the buffer is too small it is the size needed, NUL
  // included. So 1023 characters fit, while 1024 give 1025 and nullopt. An empty value also counts
  // as absent.
  if (n == 0 || n >= sizeof buffer) return std::nullopt;
  return std::string(buffer, n);
}

int run_self_without_standard_output(const std::string& gtest_filter, const fs::path& result) {
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return -1;
  // The quotes keep a path with spaces together as the first argument.
  std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_also_run_disabled_tests";
  // Widens char by char, which is right for ASCII filters.
  line += L" --gtest_filter=" + std::wstring(gtest_filter.begin(), gtest_filter.end());
  // The child gets a copy of this process's environment, so the variable is set here and removed
  // right after the start, whether or not that succeeded.
  SetEnvironmentVariableW(L"GLITCHPOST_CONTRACT_RESULT", result.c_str());
  STARTUPINFOW start = {};
  start.cb = sizeof start;
  // With this flag the child takes the three handles below as they are, so the null one leaves it
  // without standard output. The other two reach it because handle inheritance is on.
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = nullptr;
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may modify the command line, so it gets the string's own writable buffer.
  const BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &start, &process);
  SetEnvironmentVariableW(L"GLITCHPOST_CONTRACT_RESULT", nullptr);
  if (!started) return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this function; that of Windows does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
