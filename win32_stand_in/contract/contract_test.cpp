// What glitchpost relies on from each Win32 and C runtime call it makes,
// written once against the Win32 names and built twice: natively against the
// stand-in, and for Windows against the system, where the rows run under
// Wine. A row that passes on one build only is a stand-in that does not keep
// Win32's word, and the native suite would prove nothing about the .exe.
//
// Last errors are compared as boost::system::errc conditions: the stand-in
// reports errno values, Windows its own codes, and system_category maps
// both. Where a target departs on purpose, the row names it and the reason.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "contract_fixture.h"

namespace {

namespace fs = boost::filesystem;
namespace errc = boost::system::errc;

#ifdef _WIN32
constexpr bool kStandIn = false;
#else
constexpr bool kStandIn = true;
#endif

constexpr DWORD kSentinel = 0xdeadbeef;

boost::system::error_code last_error() {
  return boost::system::error_code(static_cast<int>(GetLastError()),
                                   boost::system::system_category());
}

HKEY sentinel_key() { return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(kSentinel)); }

HKEY open_key(const std::string& subkey, REGSAM view) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_QUERY_VALUE | view, &key),
            ERROR_SUCCESS)
      << subkey;
  return key;
}

// What the stand-in reports for every value: its tree keeps no types. The
// program requests the type and never looks at it.
DWORD type_of(DWORD windows_type) { return kStandIn ? REG_BINARY : windows_type; }

// --- Registry -------------------------------------------------------------

// Win32 sets the key to NULL on every failed open (Wine's own conformance
// tests check it); a caller that closed whatever it got back would close a
// stale handle otherwise.
TEST(ContractRegistry, AFailedOpenSetsTheKeyToNull) {
  ContractMachine machine;
  machine.set_value(View::k32, "App", "Value", ValueKind::kString, "x");
  machine.set_value(View::k64, "Only64", "Value", ValueKind::kString, "x");
  const struct {
    std::string subkey;
    REGSAM view;
  } cases[] = {
      {machine.key() + "\\Nothing", KEY_WOW64_32KEY},
      {machine.key() + "\\App\\Value", KEY_WOW64_32KEY},  // a value is no key
      {machine.key() + "\\Only64", KEY_WOW64_32KEY},      // the other view's key
      {machine.key() + "\\App", KEY_WOW64_64KEY},
  };
  for (const auto& c : cases) {
    HKEY key = sentinel_key();
    EXPECT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.subkey.c_str(), 0, KEY_QUERY_VALUE | c.view, &key),
        ERROR_FILE_NOT_FOUND)
        << c.subkey;
    EXPECT_EQ(key, nullptr) << c.subkey;
  }
}

TEST(ContractRegistry, SizeQueryThenDataQuery) {
  ContractMachine machine;
  machine.set_value(View::k32, "", "Name", ValueKind::kString, "abc");
  HKEY key = open_key(machine.key(), KEY_WOW64_32KEY);
  ASSERT_NE(key, nullptr);

  DWORD type = kSentinel, size = kSentinel;
  ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u) << "the text and its NUL";
  EXPECT_EQ(type, type_of(REG_SZ));

  // The buffer's content is undefined after ERROR_MORE_DATA; only the size
  // it reports is relied on.
  char small[2] = {'x', 'x'};
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<LPBYTE>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u) << "ERROR_MORE_DATA reports the size needed";

  char data[8] = {};
  size = sizeof data;
  type = kSentinel;
  ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<LPBYTE>(data), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(data, size), std::string("abc\0", 4)) << "the size is what was written";
  EXPECT_EQ(type, type_of(REG_SZ));

  DWORD reserved = 0;
  EXPECT_EQ(RegQueryValueExA(key, "Name", &reserved, nullptr, nullptr, &size),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// The program reads every value by the same rule (its bytes, less the last
// one), so what matters is the exact bytes and size each kind delivers.
TEST(ContractRegistry, EachKindOfValueDeliversItsBytes) {
  const struct {
    const char* name;
    ValueKind kind;
    std::string stored;
    std::string delivered;
    DWORD windows_type;
  } cases[] = {
      {"string", ValueKind::kString, "C:\\Vantrell", std::string("C:\\Vantrell\0", 12), REG_SZ},
      {"empty string", ValueKind::kString, "", std::string(1, '\0'), REG_SZ},
      {"binary without NUL", ValueKind::kBinary, "abc", "abc", REG_BINARY},
      {"binary of zero bytes", ValueKind::kBinary, "", "", REG_BINARY},
      {"binary with NUL and high bytes", ValueKind::kBinary, std::string("a\0\xe9\xff", 4),
       std::string("a\0\xe9\xff", 4), REG_BINARY},
      {"dword", ValueKind::kDword, std::string("\x0a\0\0\0", 4), std::string("\x0a\0\0\0", 4),
       REG_DWORD},
  };
  ContractMachine machine;
  for (const auto& c : cases) machine.set_value(View::k32, "", c.name, c.kind, c.stored);
  HKEY key = open_key(machine.key(), KEY_WOW64_32KEY);
  ASSERT_NE(key, nullptr);
  for (const auto& c : cases) {
    DWORD type = kSentinel, size = kSentinel;
    ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS)
        << c.name;
    EXPECT_EQ(size, c.delivered.size()) << c.name;
    EXPECT_EQ(type, type_of(c.windows_type)) << c.name;
    std::string data(size + 4, '?');
    DWORD capacity = static_cast<DWORD>(data.size());
    ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&data[0]),
                               &capacity),
              ERROR_SUCCESS)
        << c.name;
    EXPECT_EQ(data.substr(0, capacity), c.delivered) << c.name;
  }
  RegCloseKey(key);
}

TEST(ContractRegistry, AMissingValueIsNotFound) {
  ContractMachine machine;
  machine.set_value(View::k32, "", "Present", ValueKind::kString, "x");
  machine.set_value(View::k32, "Subkey", "Inner", ValueKind::kString, "x");
  HKEY key = open_key(machine.key(), KEY_WOW64_32KEY);
  ASSERT_NE(key, nullptr);
  for (const char* name : {"Missing", "Subkey"}) {
    DWORD size = kSentinel;
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND)
        << name;
    char data[4];
    size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size),
              ERROR_FILE_NOT_FOUND)
        << name;
  }
  RegCloseKey(key);
}

// Windows matches key and value names without regard to case: a value an
// installer wrote as "Product_Root_D" is the program's "PRODUCT_ROOT_D".
TEST(ContractRegistry, NamesMatchWithoutRegardToCase) {
  ContractMachine machine;
  machine.set_value(View::k32, "Sub", "MixedCase", ValueKind::kString, "x");
  std::string upper = machine.key() + "\\SUB";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  HKEY key = open_key(upper, KEY_WOW64_32KEY);
  ASSERT_NE(key, nullptr);
  for (const char* name : {"MixedCase", "mixedcase", "MIXEDCASE"}) {
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS) << name;
    EXPECT_EQ(size, 2u) << name;
  }
  RegCloseKey(key);
}

// 64-bit Windows keeps a 32-bit view of HKLM\SOFTWARE; the product's
// configuration is read in it only.
TEST(ContractRegistry, TheTwoViewsAreSeparate) {
  ContractMachine machine;
  machine.set_value(View::k32, "", "Only32", ValueKind::kString, "a");
  machine.set_value(View::k64, "", "Only64", ValueKind::kString, "b");
  const struct {
    REGSAM view;
    const char* present;
    const char* absent;
  } cases[] = {{KEY_WOW64_32KEY, "Only32", "Only64"}, {KEY_WOW64_64KEY, "Only64", "Only32"}};
  for (const auto& c : cases) {
    HKEY key = open_key(machine.key(), c.view);
    ASSERT_NE(key, nullptr);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, c.present, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS)
        << c.present;
    EXPECT_EQ(RegQueryValueExA(key, c.absent, nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND)
        << c.absent;
    RegCloseKey(key);
  }
}

// --- Version and processor --------------------------------------------------

TEST(ContractVersion, EachStructureSizeGivesTheSameVersion) {
  static_assert(sizeof(OSVERSIONINFOA) == 148, "Win32 layout");
  static_assert(sizeof(OSVERSIONINFOEXA) == 156, "Win32 layout");
  ContractMachine machine;
  OSVERSIONINFOA plain = {};
  plain.dwOSVersionInfoSize = sizeof plain;
  ASSERT_TRUE(GetVersionExA(&plain));
  OSVERSIONINFOEXA ex = {};
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, plain.dwMajorVersion);
  EXPECT_EQ(ex.dwMinorVersion, plain.dwMinorVersion);
  EXPECT_EQ(ex.dwBuildNumber, plain.dwBuildNumber);
  EXPECT_EQ(ex.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_GE(ex.dwMajorVersion, 6u) << "Windows 7 or later";

  for (DWORD size : {0u, 100u, 152u, 157u}) {
    OSVERSIONINFOEXA other = {};
    other.dwOSVersionInfoSize = size;
    other.dwMajorVersion = kSentinel;
    EXPECT_FALSE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&other))) << size;
    EXPECT_EQ(other.dwMajorVersion, kSentinel) << size;
  }
}

TEST(ContractProcessor, TheNativeProcessorOfThisX64MachineIsAmd64) {
  SYSTEM_INFO info;
  std::memset(&info, 0xab, sizeof info);
  GetNativeSystemInfo(&info);
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
}

// --- Text and environment ---------------------------------------------------

// The program hands the explicit length, so that a NUL stays in the name and
// can be refused; plain ASCII gives one character per byte.
TEST(ContractText, MultiByteToWideCharKeepsEveryAsciiByte) {
  const std::string text("ab\0c", 4);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), 4, nullptr, 0), 4);
  WCHAR small[3];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), 4, small, 3), 0);
  WCHAR out[4];
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), 4, out, 4), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], static_cast<WCHAR>(text[i])) << i;
}

// libcurl reads SSLKEYLOGFILE once, where this platform keeps variables; a
// removal must reach exactly that place.
TEST(ContractEnvironment, SetAndRemoveReachWhatLibcurlReads) {
  const char name[] = "GLITCHPOST_CONTRACT_VARIABLE";
  EXPECT_TRUE(SetEnvironmentVariableA(name, "value"));
  EXPECT_EQ(environment_value(name), std::optional<std::string>("value"));
  EXPECT_TRUE(SetEnvironmentVariableA(name, nullptr));
  EXPECT_EQ(environment_value(name), std::nullopt);
  // SSLKEYLOGFILE is mostly absent when the program removes it.
  EXPECT_TRUE(SetEnvironmentVariableA(name, nullptr));
  EXPECT_EQ(environment_value(name), std::nullopt);
}

// --- Files ----------------------------------------------------------------

// Closes a handle a row opened, on every way out of the row.
struct ScopedRow {
  ~ScopedRow() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  HANDLE handle;
};

HANDLE create_new(const fs::path& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

HANDLE open_existing(const fs::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The throttle's fresh file: made only where nothing stands, never through a
// link, so nothing existing is ever written.
TEST(ContractFiles, CreateNewMakesOnlyWhatIsNotThere) {
  ContractMachine machine;
  machine.write_file("file", "keep");
  fs::create_directory(machine.path("dir"));
  const bool links =
      machine.make_link("link", "file", false) && machine.make_link("dangling", "absent", false);
  const struct {
    const char* name;
    errc::errc_t error;  // success: opens
  } cases[] = {
      {"new", errc::success},      {"file", errc::file_exists},
      {"dir", errc::file_exists},  {"no-dir/new", errc::no_such_file_or_directory},
      {"link", errc::file_exists}, {"dangling", errc::file_exists},
  };
  for (const auto& c : cases) {
    if (!links && (std::string(c.name) == "link" || std::string(c.name) == "dangling")) continue;
    const HANDLE file = create_new(machine.path(c.name));
    if (c.error == errc::success) {
      ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.name << ": " << last_error().message();
      EXPECT_EQ(GetFileType(file), static_cast<DWORD>(FILE_TYPE_DISK)) << c.name;
      EXPECT_TRUE(CloseHandle(file)) << c.name;
      EXPECT_EQ(fs::file_size(machine.path(c.name)), 0u) << c.name;
    } else {
      EXPECT_EQ(file, INVALID_HANDLE_VALUE) << c.name;
      EXPECT_EQ(last_error(), c.error) << c.name << ": " << last_error().message();
    }
  }
  EXPECT_EQ(fs::file_size(machine.path("file")), 4u);
  if (links) {
    EXPECT_FALSE(fs::exists(machine.path("absent"))) << "the link's target was not made";
  }
}

// Product files: a file opens, with its handle then owned by a descriptor in
// the runtime's text mode; a directory does not open at all.
TEST(ContractFiles, OpenExistingReadsFilesOnly) {
  ContractMachine machine;
  machine.write_file("file", "a\r\nb");
  fs::create_directory(machine.path("dir"));
  const struct {
    const char* name;
    errc::errc_t error;
  } refused[] = {
      {"dir", errc::permission_denied},
      {"absent", errc::no_such_file_or_directory},
      {"no-dir/absent", errc::no_such_file_or_directory},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(open_existing(machine.path(c.name)), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(last_error(), c.error) << c.name << ": " << last_error().message();
  }

  const HANDLE file = open_existing(machine.path("file"));
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << last_error().message();
  EXPECT_EQ(GetFileType(file), static_cast<DWORD>(FILE_TYPE_DISK));
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_RDONLY | _O_TEXT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_filelengthi64(fd), 4);
  char data[8];
  const int n = _read(fd, data, sizeof data);
  // POSIX has no text mode: the stand-in's descriptors are always binary,
  // and the CR stays (product files are read through a stream that
  // treats it as white space where it matters).
  EXPECT_EQ(std::string(data, n > 0 ? n : 0), kStandIn ? "a\r\nb" : "a\nb");
  EXPECT_EQ(_close(fd), 0) << "the descriptor owns the handle and closes it";
}

// The throttle's renewal: the fresh file replaces whatever name stands at the
// lock path, never its data; what a rename cannot replace is refused.
TEST(ContractFiles, MoveReplacesANameAndRefusesWhatWindowsRefuses) {
  ContractMachine machine;
  machine.write_file("outside", "keep");
  machine.write_file("old", "old");
  machine.write_file("read-only", "old");
  machine.make_read_only("read-only");
  fs::create_directory(machine.path("dir"));
  const bool links = machine.make_link("link", "outside", false);
  const struct {
    const char* to;
    errc::errc_t error;
  } cases[] = {
      {"new", errc::success},           {"old", errc::success},
      {"link", errc::success},          {"read-only", errc::permission_denied},
      {"dir", errc::permission_denied},
  };
  for (const auto& c : cases) {
    if (!links && std::string(c.to) == "link") continue;
    // Windows refuses to replace a read-only file; Wine 8.0 renames over it
    // as POSIX does (its read-only attribute is only the missing write
    // permission of the Unix file).
    if (running_under_wine() && std::string(c.to) == "read-only") continue;
    machine.write_file("fresh", "");
    const BOOL moved = MoveFileExW(machine.path("fresh").c_str(), machine.path(c.to).c_str(),
                                   MOVEFILE_REPLACE_EXISTING);
    if (c.error == errc::success) {
      EXPECT_TRUE(moved) << c.to << ": " << last_error().message();
      EXPECT_FALSE(fs::exists(machine.path("fresh"))) << c.to;
      EXPECT_EQ(fs::file_size(machine.path(c.to)), 0u) << c.to;
    } else {
      EXPECT_FALSE(moved) << c.to;
      EXPECT_EQ(last_error(), c.error) << c.to << ": " << last_error().message();
    }
  }
  EXPECT_FALSE(MoveFileExW(machine.path("gone").c_str(), machine.path("new").c_str(),
                           MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(last_error(), errc::no_such_file_or_directory) << last_error().message();
  fs::ifstream outside(machine.path("outside"));
  std::string kept;
  std::getline(outside, kept);
  EXPECT_EQ(kept, "keep") << "no link's target changed";
  EXPECT_TRUE(fs::is_directory(machine.path("dir")));
}

// A stale tree is moved aside before it is removed: the whole tree goes to
// a name where nothing stands, and nothing that stands anywhere is replaced,
// an empty directory (which POSIX's rename would replace) included.
TEST(ContractFiles, MoveWithoutFlagsTakesOnlyANewName) {
  ContractMachine machine;
  fs::create_directories(machine.path("tree/sub"));
  machine.write_file("tree/sub/inner", "inner");
  machine.write_file("file", "file");
  fs::create_directory(machine.path("empty-dir"));
  ASSERT_TRUE(MoveFileExW(machine.path("tree").c_str(), machine.path("moved").c_str(), 0))
      << last_error().message();
  EXPECT_FALSE(fs::exists(machine.path("tree")));
  EXPECT_EQ(fs::file_size(machine.path("moved/sub/inner")), 5u);
  for (const char* taken : {"file", "empty-dir"}) {
    EXPECT_FALSE(MoveFileExW(machine.path("moved").c_str(), machine.path(taken).c_str(), 0))
        << taken;
    EXPECT_EQ(last_error(), errc::file_exists) << taken << ": " << last_error().message();
    EXPECT_TRUE(fs::exists(machine.path("moved/sub/inner"))) << taken;
  }
  EXPECT_EQ(fs::file_size(machine.path("file")), 4u);
  EXPECT_TRUE(fs::is_empty(machine.path("empty-dir")));
  EXPECT_FALSE(MoveFileExW(machine.path("gone").c_str(), machine.path("new").c_str(), 0));
  EXPECT_EQ(last_error(), errc::no_such_file_or_directory) << last_error().message();
}

// Win32 shows a link as a reparse point of its own; Wine 8.0 shows a Unix
// symbolic link as its target, so a directory link there is a directory.
TEST(ContractFiles, MoveRefusesALinkToADirectory) {
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine 8.0 shows a Unix symbolic link as its target, never as a reparse "
                    "point; a link to a directory is that directory to it";
  }
  ContractMachine machine;
  fs::create_directory(machine.path("dir"));
  if (!machine.make_link("dir-link", "dir", true)) GTEST_SKIP() << "no right to make a link";
  machine.write_file("fresh", "");
  EXPECT_FALSE(MoveFileExW(machine.path("fresh").c_str(), machine.path("dir-link").c_str(),
                           MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(last_error(), errc::permission_denied) << last_error().message();
}

HANDLE open_for_renewal(const fs::path& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

constexpr DWORD kNotAPlainFile =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

// The renewal in place: only an existing file opens for writing; a link opens
// as itself and shows as a reparse point, a second name shows its count, so
// that neither is ever written through.
TEST(ContractFiles, OpenForRenewalShowsWhatWasOpened) {
  ContractMachine machine;
  machine.write_file("file", "four");
  machine.write_file("read-only", "four");
  machine.make_read_only("read-only");
  machine.write_file("first", "four");
  fs::create_hard_link(machine.path("first"), machine.path("second"));
  fs::create_directory(machine.path("dir"));
  const struct {
    const char* name;
    errc::errc_t error;
  } refused[] = {
      {"dir", errc::permission_denied},
      {"read-only", errc::permission_denied},
      {"absent", errc::no_such_file_or_directory},
      {"no-dir/absent", errc::no_such_file_or_directory},
  };
  for (const auto& c : refused) {
    // Windows refuses to open a read-only file for writing; Wine 8.0 keeps
    // the attribute as the Unix file's missing write permission, which an
    // open by root passes.
    if (running_under_wine() && std::string(c.name) == "read-only") continue;
    const ScopedRow file{open_for_renewal(machine.path(c.name))};
    EXPECT_EQ(file.handle, INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(last_error(), c.error) << c.name << ": " << last_error().message();
  }
  const struct {
    const char* name;
    DWORD links;
  } opened[] = {{"file", 1}, {"second", 2}};
  for (const auto& c : opened) {
    const ScopedRow file{open_for_renewal(machine.path(c.name))};
    ASSERT_NE(file.handle, INVALID_HANDLE_VALUE) << c.name << ": " << last_error().message();
    EXPECT_EQ(GetFileType(file.handle), static_cast<DWORD>(FILE_TYPE_DISK)) << c.name;
    BY_HANDLE_FILE_INFORMATION information;
    ASSERT_TRUE(GetFileInformationByHandle(file.handle, &information)) << c.name;
    EXPECT_EQ(information.dwFileAttributes & kNotAPlainFile, 0u) << c.name;
    EXPECT_EQ(information.nNumberOfLinks, c.links) << c.name;
    EXPECT_EQ(information.nFileSizeHigh, 0u) << c.name;
    EXPECT_EQ(information.nFileSizeLow, 4u) << c.name;
  }
  EXPECT_EQ(fs::file_size(machine.path("file")), 4u) << "an open changes nothing";
}

TEST(ContractFiles, OpenForRenewalOpensALinkAsItself) {
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine 8.0 shows a Unix symbolic link as its target, never as a reparse "
                    "point: the open reaches the target there";
  }
  ContractMachine machine;
  machine.write_file("outside", "keep");
  if (!machine.make_link("link", "outside", false)) GTEST_SKIP() << "no right to make a link";
  const ScopedRow file{open_for_renewal(machine.path("link"))};
  ASSERT_NE(file.handle, INVALID_HANDLE_VALUE) << last_error().message();
  BY_HANDLE_FILE_INFORMATION information;
  ASSERT_TRUE(GetFileInformationByHandle(file.handle, &information));
  EXPECT_NE(information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(fs::file_size(machine.path("outside")), 4u);
}

// 100 ns units since 1601-01-01 UTC.
FILETIME file_time(std::int64_t unix_seconds) {
  const std::uint64_t units =
      static_cast<std::uint64_t>(unix_seconds * 10000000 + 116444736000000000);
  return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
}

std::int64_t unix_seconds(const FILETIME& time) {
  const std::uint64_t units =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(units / 10000000) - 11644473600;
}

// The renewal empties the file and sets its last-write time through the
// handle: a null time stays as it was.
TEST(ContractFiles, EndOfFileAndLastWriteTimeThroughTheHandle) {
  ContractMachine machine;
  machine.write_file("file", "some content");
  const std::time_t accessed = 1500000000;
  fs::last_write_time(machine.path("file"), accessed);
  const ScopedRow file{open_for_renewal(machine.path("file"))};
  ASSERT_NE(file.handle, INVALID_HANDLE_VALUE) << last_error().message();
  ASSERT_TRUE(SetEndOfFile(file.handle)) << last_error().message();
  EXPECT_EQ(fs::file_size(machine.path("file")), 0u);

  const FILETIME chosen = file_time(1000000000);
  ASSERT_TRUE(SetFileTime(file.handle, nullptr, nullptr, &chosen)) << last_error().message();
  BY_HANDLE_FILE_INFORMATION information;
  ASSERT_TRUE(GetFileInformationByHandle(file.handle, &information));
  EXPECT_EQ(unix_seconds(information.ftLastWriteTime), 1000000000);
  EXPECT_EQ(fs::last_write_time(machine.path("file")), 1000000000);

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  EXPECT_LE(std::abs(unix_seconds(now) - static_cast<std::int64_t>(std::time(nullptr))), 2);
  ASSERT_TRUE(SetFileTime(file.handle, nullptr, nullptr, &now)) << last_error().message();
  EXPECT_LE(std::abs(fs::last_write_time(machine.path("file")) - std::time(nullptr)), 2);
}

// Windows changes no time when a file's end stays where it was, which is why
// the renewal sets the time itself after emptying an empty lock file.
TEST(ContractFiles, EndOfFileWhereItWasKeepsTheTime) {
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine 8.0 ends a file with ftruncate, which on Linux dates it even when "
                    "its size stays";
  }
  ContractMachine machine;
  machine.write_file("empty", "");
  fs::last_write_time(machine.path("empty"), 1500000000);
  const ScopedRow file{open_for_renewal(machine.path("empty"))};
  ASSERT_NE(file.handle, INVALID_HANDLE_VALUE) << last_error().message();
  ASSERT_TRUE(SetEndOfFile(file.handle)) << last_error().message();
  EXPECT_EQ(fs::last_write_time(machine.path("empty")), 1500000000);
}

// --- The C runtime's descriptors ---------------------------------------------

TEST(ContractRuntime, HandlesAndTypesOfDescriptors) {
  ContractMachine machine;
  machine.write_file("file", "abc");
  const int null = _open("NUL", _O_RDONLY | _O_BINARY);
  ASSERT_GE(null, 0);
  int pipe[2];
  ASSERT_TRUE(make_pipe(pipe));
  const HANDLE file_handle = open_existing(machine.path("file"));
  ASSERT_NE(file_handle, INVALID_HANDLE_VALUE);
  const int file = _open_osfhandle(reinterpret_cast<std::intptr_t>(file_handle), _O_RDONLY);
  ASSERT_GE(file, 0);

  const struct {
    const char* name;
    int fd;
    DWORD type;
  } cases[] = {
      {"null device", null, FILE_TYPE_CHAR},
      {"pipe", pipe[0], FILE_TYPE_PIPE},
      {"file", file, FILE_TYPE_DISK},
  };
  for (const auto& c : cases) {
    const std::intptr_t handle = _get_osfhandle(c.fd);
    ASSERT_NE(handle, -1) << c.name;
    EXPECT_EQ(GetFileType(reinterpret_cast<HANDLE>(handle)), c.type) << c.name;
  }
  EXPECT_EQ(_filelengthi64(file), 3);
  char byte;
  EXPECT_EQ(_read(null, &byte, 1), 0) << "the null device reads as empty";

  for (int fd : {null, pipe[0], pipe[1], file}) EXPECT_EQ(_close(fd), 0);
  errno = 0;
  EXPECT_EQ(_get_osfhandle(null), -1) << "a closed descriptor has no handle";
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(_close(null), -1);
  EXPECT_EQ(errno, EBADF);
}

// What the program's reader relies on: a pipe delivers what was written, in
// reads of whatever is there, and then its end; a descriptor that is not
// open for reading is an error, not an empty report.
TEST(ContractRuntime, ReadsOfPipesAndDescriptorsNotOpenForReading) {
  int pipe[2];
  ASSERT_TRUE(make_pipe(pipe));
  ASSERT_TRUE(write_all(pipe[1], "ab\r\n"));
  char data[16];
  EXPECT_EQ(_read(pipe[0], data, sizeof data), 4);
  EXPECT_EQ(std::string(data, 4), "ab\r\n") << "a descriptor in binary mode changes nothing";

  errno = 0;
  EXPECT_EQ(_read(pipe[1], data, sizeof data), -1) << "the writing end";
  EXPECT_EQ(errno, EBADF);

  EXPECT_EQ(_close(pipe[1]), 0);
  EXPECT_EQ(_read(pipe[0], data, sizeof data), 0) << "the end of the pipe";
  EXPECT_EQ(_close(pipe[0]), 0);
  errno = 0;
  EXPECT_EQ(_read(pipe[0], data, sizeof data), -1) << "a closed descriptor";
  EXPECT_EQ(errno, EBADF);
}

// The program switches standard input and output to binary and back, and
// keeps the CR LF translation for itself when the mode was text.
TEST(ContractRuntime, SetModeReportsThePreviousMode) {
  const int fd = _open("NUL", _O_RDONLY);
  ASSERT_GE(fd, 0);
  // A descriptor opened without a mode starts in text mode on Windows;
  // POSIX has none, and the stand-in's are always binary.
  EXPECT_EQ(_setmode(fd, _O_BINARY), kStandIn ? _O_BINARY : _O_TEXT);
  EXPECT_EQ(_setmode(fd, _O_TEXT), _O_BINARY);
  EXPECT_EQ(_close(fd), 0);
  // Windows' runtime checks that the descriptor is open; Wine 8.0's msvcrt
  // gives the mode of a closed one.
  if (running_under_wine()) return;
  errno = 0;
  EXPECT_EQ(_setmode(fd, _O_BINARY), -1) << "a closed descriptor";
  EXPECT_EQ(errno, EBADF);
}

// A standard stream held by the null device, as the program holds a closed
// one: _dup2 makes the target that very file.
TEST(ContractRuntime, Dup2GivesTheTargetTheSameFile) {
  int pipe[2];
  ASSERT_TRUE(make_pipe(pipe));
  const int null = _open("NUL", _O_RDONLY | _O_BINARY);
  ASSERT_GE(null, 0);
  EXPECT_EQ(_dup2(null, pipe[0]), 0);
  EXPECT_EQ(GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(pipe[0]))),
            static_cast<DWORD>(FILE_TYPE_CHAR));
  char byte;
  EXPECT_EQ(_read(pipe[0], &byte, 1), 0);
  EXPECT_EQ(_close(null), 0);
  errno = 0;
  EXPECT_EQ(_dup2(null, pipe[0]), -1) << "a closed source";
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(_close(pipe[0]), 0);
  EXPECT_EQ(_close(pipe[1]), 0);
}

// The child of the row below: started without standard output, it writes
// what the runtime gives for that stream. It never hands a negative
// descriptor to _setmode: Microsoft's newer runtime ends the process then.
TEST(DISABLED_ContractChild, StandardOutputWithoutDescriptor) {
  const char* result = std::getenv("GLITCHPOST_CONTRACT_RESULT");
  if (result == nullptr) return;
  const int fd = _fileno(stdout);
  const std::intptr_t handle = _get_osfhandle(1);
  const int get_error = errno;
  errno = 0;
  const int mode = fd >= 0 ? _setmode(fd, _O_BINARY) : -100;
  const int mode_error = errno;
  fs::ofstream(fs::path(result)) << fd << ' ' << handle << ' ' << get_error << ' ' << mode << ' '
                                 << mode_error;
}

// A process started without standard output (a closed descriptor here, no
// standard handle on Windows): the stream has no descriptor (-2) for the
// whole run, and descriptor 1 has no handle, -1 for a closed descriptor and
// -2 for a missing standard handle. The program holds such a descriptor with
// the null device and never hands the stream's -2 to _setmode.
TEST(ContractRuntime, StandardOutputOfAProcessStartedWithoutIt) {
  ContractMachine machine;
  const fs::path result = machine.path("result");
  ASSERT_EQ(run_self_without_standard_output(
                "DISABLED_ContractChild.StandardOutputWithoutDescriptor", result),
            0);
  fs::ifstream in(result);
  long long fd = 0, handle = 0, get_error = 0, mode = 0, mode_error = 0;
  ASSERT_TRUE(in >> fd >> handle >> get_error >> mode >> mode_error) << "the child wrote nothing";
  EXPECT_EQ(fd, -2);
  EXPECT_EQ(handle, kStandIn ? -1 : -2);
  if (kStandIn) {
    EXPECT_EQ(get_error, EBADF);
  }
  EXPECT_EQ(mode, -100) << "not asked";
}

}  // namespace
