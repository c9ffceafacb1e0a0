// The stand-in must keep Win32's contracts, or code that is right on Windows
// would pass here and fail there (and the other way round).
#include <windows.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "processor.h"
#include "testing/temp_tree.h"

namespace {

constexpr DWORD kSentinel = 0xdeadbeef;
const char kKeyDir[] = "HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Maker/App";
const char kVersionDir[] = "HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows NT/CurrentVersion";

std::string dword(DWORD v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                     static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}

HKEY open_app_key(REGSAM view) {
  HKEY key = nullptr;
  EXPECT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker\\App", 0, KEY_QUERY_VALUE | view, &key),
      ERROR_SUCCESS);
  return key;
}

TEST(StandInRegistry, SizeQueryThenDataQuery) {
  ScopedRegistry registry;
  registry.registry.write(std::string(kKeyDir) + "/Name", std::string("abc\0", 4));
  HKEY key = open_app_key(KEY_WOW64_32KEY);

  DWORD type = kSentinel, size = kSentinel;
  ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));

  char small[2] = {'x', 'x'};
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<LPBYTE>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u) << "ERROR_MORE_DATA reports the size needed";
  EXPECT_EQ(std::string(small, 2), "xx") << "a too small buffer is left untouched";

  char data[8] = {};
  size = sizeof data;
  ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(data, size), std::string("abc\0", 4));
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST(StandInRegistry, FailuresLeaveOutParametersUntouched) {
  ScopedRegistry registry;
  registry.registry.write(std::string(kKeyDir) + "/Dir/inner", "x");
  registry.registry.write(std::string(kKeyDir) + "/Empty", "");
  HKEY key = open_app_key(KEY_WOW64_32KEY);

  for (const char* name : {"Missing", "Dir", "..", "a/b", ""}) {
    DWORD type = kSentinel, size = kSentinel;
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND)
        << name;
    EXPECT_EQ(type, kSentinel) << name;
    EXPECT_EQ(size, kSentinel) << name;
  }
  DWORD size = kSentinel;
  EXPECT_EQ(RegQueryValueExA(key, "Empty", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u) << "a file of zero bytes is a value of zero bytes";

  DWORD reserved = 0;
  EXPECT_EQ(RegQueryValueExA(key, "Empty", &reserved, nullptr, nullptr, &size),
            ERROR_INVALID_PARAMETER);
  BYTE byte = 0;
  EXPECT_EQ(RegQueryValueExA(key, "Empty", nullptr, nullptr, &byte, nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(key);

  HKEY untouched = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(kSentinel));
  for (const char* sub_key : {"SOFTWARE\\Maker\\Nothing", "SOFTWARE\\Maker\\App\\..\\App",
                              "SOFTWARE\\Maker\\App\\Empty"}) {
    HKEY key_out = untouched;
    EXPECT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub_key, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key_out),
        ERROR_FILE_NOT_FOUND)
        << sub_key;
    EXPECT_EQ(key_out, untouched) << sub_key;
  }
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

// A FIFO with no writer would hold a blocking open for ever. The query runs
// in a child process that an alarm ends, so a hang fails the test instead of
// stopping the suite.
TEST(StandInRegistryDeathTest, FifoIsNoValueAtOnce) {
  ScopedRegistry registry;
  registry.registry.write(std::string(kKeyDir) + "/Other", "x");
  const std::string fifo = registry.registry.path(std::string(kKeyDir) + "/Fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  HKEY key = open_app_key(KEY_WOW64_32KEY);
  EXPECT_EXIT(
      {
        ::alarm(5);
        DWORD size = kSentinel;
        const LSTATUS sized = RegQueryValueExA(key, "Fifo", nullptr, nullptr, nullptr, &size);
        BYTE data[4];
        DWORD capacity = sizeof data;
        const LSTATUS read = RegQueryValueExA(key, "Fifo", nullptr, nullptr, data, &capacity);
        std::exit(sized == ERROR_FILE_NOT_FOUND && read == ERROR_FILE_NOT_FOUND &&
                          size == kSentinel && capacity == sizeof data
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
  RegCloseKey(key);
}

TEST(StandInRegistry, Wow64ViewsAreSeparate) {
  ScopedRegistry registry;
  registry.registry.write("HKEY_LOCAL_MACHINE/SOFTWARE/Maker/App/Only64", "a");
  registry.registry.write(std::string(kKeyDir) + "/Only32", "b");

  HKEY key32 = open_app_key(KEY_WOW64_32KEY);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key32, "Only64", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExA(key32, "Only32", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(key32);

  HKEY key64 = open_app_key(KEY_WOW64_64KEY);
  EXPECT_EQ(RegQueryValueExA(key64, "Only64", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(key64, "Only32", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key64);
}

struct VersionCase {
  const char* name;
  std::string major, minor, build;  // value bytes; "-" means absent
  BOOL result;
  DWORD want_major, want_minor, want_build;
};

TEST(StandInVersion, ReadsTheVersionWindowsStores) {
  const VersionCase cases[] = {
      {"windows 10", dword(10), dword(0), std::string("19041\0", 6), 1, 10, 0, 19041},
      {"windows 7", dword(6), dword(1), std::string("7601\0", 5), 1, 6, 1, 7601},
      {"build absent", dword(10), dword(0), "-", 0, 0, 0, 0},
      {"major absent", "-", dword(0), std::string("1\0", 2), 0, 0, 0, 0},
      {"major of 3 bytes", dword(10).substr(0, 3), dword(0), std::string("1\0", 2), 0, 0, 0, 0},
      {"minor of 8 bytes", dword(10), dword(0) + dword(0), std::string("1\0", 2), 0, 0, 0, 0},
      {"build without NUL", dword(10), dword(0), "19041", 0, 0, 0, 0},
      {"build not decimal", dword(10), dword(0), std::string("19a41\0", 6), 0, 0, 0, 0},
      {"build empty text", dword(10), dword(0), std::string("\0", 1), 0, 0, 0, 0},
      {"build too large", dword(10), dword(0), std::string("4294967296\0", 11), 0, 0, 0, 0},
  };
  for (const VersionCase& c : cases) {
    ScopedRegistry registry;
    const std::string dir = kVersionDir;
    if (c.major != "-") registry.registry.write(dir + "/CurrentMajorVersionNumber", c.major);
    if (c.minor != "-") registry.registry.write(dir + "/CurrentMinorVersionNumber", c.minor);
    if (c.build != "-") registry.registry.write(dir + "/CurrentBuildNumber", c.build);

    OSVERSIONINFOEXA info = {};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = kSentinel;
    EXPECT_EQ(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info)), c.result) << c.name;
    if (c.result) {
      EXPECT_EQ(info.dwMajorVersion, c.want_major) << c.name;
      EXPECT_EQ(info.dwMinorVersion, c.want_minor) << c.name;
      EXPECT_EQ(info.dwBuildNumber, c.want_build) << c.name;
      EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT)) << c.name;
    } else {
      EXPECT_EQ(info.dwMajorVersion, kSentinel) << c.name << ": untouched on failure";
    }
  }
}

TEST(StandInVersion, OnlyTheVersionStructureSizesAreAccepted) {
  static_assert(sizeof(OSVERSIONINFOA) == 148, "Win32 layout");
  static_assert(sizeof(OSVERSIONINFOEXA) == 156, "Win32 layout");
  ScopedRegistry registry;
  registry.registry.write(std::string(kVersionDir) + "/CurrentMajorVersionNumber", dword(6));
  registry.registry.write(std::string(kVersionDir) + "/CurrentMinorVersionNumber", dword(3));
  registry.registry.write(std::string(kVersionDir) + "/CurrentBuildNumber",
                          std::string("9600\0", 5));
  OSVERSIONINFOA plain = {};
  plain.dwOSVersionInfoSize = sizeof plain;
  EXPECT_EQ(GetVersionExA(&plain), 1);
  EXPECT_EQ(plain.dwMinorVersion, 3u);
  OSVERSIONINFOEXA ex = {};
  ex.dwOSVersionInfoSize = 100;
  EXPECT_EQ(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)), 0);
}

TEST(StandInProcessor, MapsUnameMachines) {
  const struct {
    const char* machine;
    WORD architecture;
  } cases[] = {
      {"x86_64", PROCESSOR_ARCHITECTURE_AMD64},    {"aarch64", PROCESSOR_ARCHITECTURE_ARM64},
      {"i386", PROCESSOR_ARCHITECTURE_INTEL},      {"i686", PROCESSOR_ARCHITECTURE_INTEL},
      {"i786", PROCESSOR_ARCHITECTURE_UNKNOWN},    {"armv7l", PROCESSOR_ARCHITECTURE_UNKNOWN},
      {"riscv64", PROCESSOR_ARCHITECTURE_UNKNOWN}, {"", PROCESSOR_ARCHITECTURE_UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processor_architecture_of_machine(c.machine), c.architecture) << c.machine;
  }
}

}  // namespace
