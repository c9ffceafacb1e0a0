// Describing the machine: Windows version text and processor architecture.
#ifndef GLITCHPOST_IDENTITY_OS_INFO_H_
#define GLITCHPOST_IDENTITY_OS_INFO_H_

#include <cstdint>
#include <string>

// "Windows <major>.<minor>", with ".<build>" from Windows 10 build 14394 on.
std::string format_os_version(std::uint32_t major, std::uint32_t minor, std::uint32_t build);

// The running Windows version as format_os_version gives it; empty when the
// version cannot be obtained.
std::string os_version_string();

// "2" for an x64 processor, "1" for any other.
std::string arch_id_of(std::uint16_t processor_architecture);

// arch_id_of the machine's own processor, even under emulation.
std::string native_arch_id();

#endif  // GLITCHPOST_IDENTITY_OS_INFO_H_
