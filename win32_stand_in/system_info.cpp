// Version and processor calls of the Win32 stand-in.
//
// GetVersionExA reports the version that Windows keeps in its registry, read
// from the stand-in registry's 64-bit view; GetNativeSystemInfo describes the
// host processor as uname reports it.
#include <windows.h>

#include "processor.h"

#include <cstring>
#include <string>

#include <sys/utsname.h>
#include <unistd.h>

namespace {

const char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Reads a whole value with the size query, then the data query.
bool query_bytes(HKEY key, const char* name, std::string& bytes) {
  // With a null buffer the first call only yields the byte count. The second must report that same
  // count, so a value that changed length between the calls is refused, and the caller's string is
  // replaced only on full success.
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
  std::string data(size, '\0');
  if (RegQueryValueExA(key, name, nullptr, nullptr,
                       reinterpret_cast<LPBYTE>(data.empty() ? nullptr : &data[0]),
                       &size) != ERROR_SUCCESS ||
      size != data.size()) {
    return false;
  }
  bytes.swap(data);
  return true;
}

// The registry type is not asked for, so a length of exactly 4 is the only check. Bytes are joined
// from the last to the first because the value is little-endian: 0A 00 00 00 gives 10 on a host of
// either byte order.
bool query_dword(HKEY key, const char* name, DWORD& value) {
  std::string bytes;
  if (!query_bytes(key, name, bytes) || bytes.size() != 4) return false;
  value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return true;
}

// Decimal digits followed by the terminating NUL, as Windows stores the build.
bool query_decimal_text(HKEY key, const char* name, DWORD& value) {
  std::string bytes;
  // Two bytes is the minimum, one digit plus the NUL; a lone NUL would otherwise pass as the
  // number 0.
  if (!query_bytes(key, name, bytes) || bytes.size() < 2 || bytes.back() != '\0') return false;
  unsigned long long number = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return false;
    number = number * 10 + static_cast<unsigned>(bytes[i] - '0');
    // Checking after each digit keeps the 64-bit total from wrapping however long the text is.
    // "19045" with its NUL is six bytes and gives 19045, while "4294967296" fails on its last
    // digit.
    if (number > 0xFFFFFFFFull) return false;
  }
  value = static_cast<DWORD>(number);
  return true;
}

}  // namespace

WORD processor_architecture_of_machine(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return PROCESSOR_ARCHITECTURE_AMD64;
  if (machine == "aarch64" || machine == "arm64") return PROCESSOR_ARCHITECTURE_ARM64;
  // Accepts i386 to i686; "i786" falls through to unknown.
  if (machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
      machine.compare(2, 2, "86") == 0) {
    return PROCESSOR_ARCHITECTURE_INTEL;
  }
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  // The caller must set the size field first, as it tells which of the two structures was passed.
  if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                          info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
    return 0;
  }
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    &key) != ERROR_SUCCESS) {
    return 0;
  }
  DWORD major = 0, minor = 0, build = 0;
  // The result is held in a flag so that the key is closed on success and failure alike, and the
  // caller's structure stays untouched unless all three reads succeed.
  bool ok = query_dword(key, "CurrentMajorVersionNumber", major) &&
            query_dword(key, "CurrentMinorVersionNumber", minor) &&
            query_decimal_text(key, "CurrentBuildNumber", build);
  RegCloseKey(key);
  if (!ok) return 0;

  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  // The extra fields are written only when the declared size covers them; with the shorter
  // structure they would land past its end.
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
    OSVERSIONINFOEXA* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
    ex->wServicePackMajor = 0;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = 1;  // VER_NT_WORKSTATION
    ex->wReserved = 0;
  }
  return 1;
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) return;
  // Fields not assigned below stay zero.
  std::memset(info, 0, sizeof *info);
  struct utsname name;
  info->wProcessorArchitecture = ::uname(&name) == 0
                                     ? processor_architecture_of_machine(name.machine)
                                     : PROCESSOR_ARCHITECTURE_UNKNOWN;
  long page = ::sysconf(_SC_PAGESIZE);
  long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, so a non-positive answer is replaced by 4096 here and by one
  // processor below.
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
  info->dwAllocationGranularity = 65536;
}
