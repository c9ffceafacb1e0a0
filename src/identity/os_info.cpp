/*
 * Builds the Windows version text and the architecture id, keeping each system query apart from
 * the pure function that formats its result, so the rules can be tested with made-up numbers.
 */
#include "identity/os_info.h"

#include <windows.h>

#include <boost/lexical_cast.hpp>

std::string format_os_version(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  std::string text = "Windows " + boost::lexical_cast<std::string>(major) + "." +
                     boost::lexical_cast<std::string>(minor);
  // Any 10.x with a nonzero minor counts as later whatever its build: 10.1 build 0 gives "Windows
  // 10.1.0".
  if (major > 10 || (major == 10 && (minor != 0 || build > 14393))) {
    text += "." + boost::lexical_cast<std::string>(build);
  }
  return text;
}

std::string os_version_string() {
  // The extended structure, so that the size Windows is told is its real
  // size (the plain one is shorter).
  OSVERSIONINFOEXA info = {};
  info.dwOSVersionInfoSize = sizeof info;
  if (GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info)) == 0) return std::string();
  return format_os_version(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

std::string arch_id_of(std::uint16_t processor_architecture) {
  return processor_architecture == PROCESSOR_ARCHITECTURE_AMD64 ? "2" : "1";
}

std::string native_arch_id() {
  SYSTEM_INFO info = {};
  // GetSystemInfo would describe the emulated x86 processor to a 32-bit process on x64.
  GetNativeSystemInfo(&info);
  return arch_id_of(info.wProcessorArchitecture);
}
