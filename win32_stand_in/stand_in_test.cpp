// The stand-in must keep Win32's contracts, or code that is right on Windows
// would pass here and fail there (and the other way round).
#include <windows.h>

#include <io.h>

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "processor.h"

namespace {

namespace fs = boost::filesystem;

// A private registry tree (GLITCHPOST_REGISTRY) for one test, removed with
// everything in it afterwards.
struct ScopedTree {
  ScopedTree() : root(fs::temp_directory_path() / fs::unique_path("stand-in-%%%%-%%%%-%%%%")) {
    fs::create_directories(root);
    const char* old = std::getenv("GLITCHPOST_REGISTRY");
    had_previous = old != nullptr;
    if (had_previous) previous = old;
    setenv("GLITCHPOST_REGISTRY", root.c_str(), 1);
  }
  ~ScopedTree() {
    if (had_previous) {
      setenv("GLITCHPOST_REGISTRY", previous.c_str(), 1);
    } else {
      unsetenv("GLITCHPOST_REGISTRY");
    }
    boost::system::error_code ignored;
    fs::remove_all(root, ignored);
  }
  ScopedTree(const ScopedTree&) = delete;
  ScopedTree& operator=(const ScopedTree&) = delete;

  std::string path(const std::string& relative) const { return (root / relative).string(); }
  void write(const std::string& relative, const std::string& bytes) const {
    const fs::path file = root / relative;
    fs::create_directories(file.parent_path());
    fs::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out) << file;
  }

  fs::path root;
  bool had_previous;
  std::string previous;
};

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
  ScopedTree registry;
  registry.write(std::string(kKeyDir) + "/Name", std::string("abc\0", 4));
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
  ScopedTree registry;
  registry.write(std::string(kKeyDir) + "/Dir/inner", "x");
  registry.write(std::string(kKeyDir) + "/Empty", "");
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
  ScopedTree registry;
  registry.write(std::string(kKeyDir) + "/Other", "x");
  const std::string fifo = registry.path(std::string(kKeyDir) + "/Fifo");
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
  ScopedTree registry;
  registry.write("HKEY_LOCAL_MACHINE/SOFTWARE/Maker/App/Only64", "a");
  registry.write(std::string(kKeyDir) + "/Only32", "b");

  HKEY key32 = open_app_key(KEY_WOW64_32KEY);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key32, "Only64", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExA(key32, "Only32", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(key32);

  // Names match exactly, the redirected ones too: "software" is not
  // "SOFTWARE", so it leads to no directory of this tree in either view.
  HKEY untouched = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(kSentinel));
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY key_out = untouched;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\Maker\\App", 0, KEY_QUERY_VALUE | view,
                            &key_out),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key_out, untouched);
  }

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
    ScopedTree registry;
    const std::string dir = kVersionDir;
    if (c.major != "-") registry.write(dir + "/CurrentMajorVersionNumber", c.major);
    if (c.minor != "-") registry.write(dir + "/CurrentMinorVersionNumber", c.minor);
    if (c.build != "-") registry.write(dir + "/CurrentBuildNumber", c.build);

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
  ScopedTree registry;
  registry.write(std::string(kVersionDir) + "/CurrentMajorVersionNumber", dword(6));
  registry.write(std::string(kVersionDir) + "/CurrentMinorVersionNumber", dword(3));
  registry.write(std::string(kVersionDir) + "/CurrentBuildNumber", std::string("9600\0", 5));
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

// CreateFileW never opens an existing entry for writing and never waits on a
// FIFO; reading follows links as Windows does. Failures are Win32's:
// INVALID_HANDLE_VALUE, the reason in GetLastError.
TEST(StandInFiles, CreateNewOrOpenExistingWithoutBlocking) {
  ScopedTree tree;
  tree.write("target", "keep");
  ASSERT_EQ(::symlink(tree.path("target").c_str(), tree.path("link").c_str()), 0);
  ASSERT_EQ(::symlink(tree.path("absent").c_str(), tree.path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
  fs::create_directories(tree.path("dir"));

  const struct {
    const char* name;
    DWORD access, disposition;
    int error;   // 0: opens
    DWORD type;  // GetFileType of what opened
  } opens[] = {
      {"new", GENERIC_WRITE, CREATE_NEW, 0, FILE_TYPE_DISK},
      {"target", GENERIC_WRITE, CREATE_NEW, EEXIST, 0},
      {"link", GENERIC_WRITE, CREATE_NEW, EEXIST, 0},
      {"dangling", GENERIC_WRITE, CREATE_NEW, EEXIST, 0},
      {"target", GENERIC_READ, OPEN_EXISTING, 0, FILE_TYPE_DISK},
      {"link", GENERIC_READ, OPEN_EXISTING, 0, FILE_TYPE_DISK},
      {"fifo", GENERIC_READ, OPEN_EXISTING, 0, FILE_TYPE_PIPE},  // no writer, no waiting
      {"dir", GENERIC_READ, OPEN_EXISTING, EACCES, 0},
      {"absent", GENERIC_READ, OPEN_EXISTING, ENOENT, 0},
      {"target", GENERIC_WRITE, OPEN_EXISTING, EINVAL, 0},  // never used: refused
  };
  for (const auto& c : opens) {
    HANDLE file = CreateFileW(tree.path(c.name).c_str(), c.access, FILE_SHARE_READ, nullptr,
                              c.disposition, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (c.error == 0) {
      ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.name;
      EXPECT_EQ(GetFileType(file), c.type) << c.name;
      EXPECT_TRUE(CloseHandle(file)) << c.name;
    } else {
      EXPECT_EQ(file, INVALID_HANDLE_VALUE) << c.name;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(tree.path("absent"))) << "the dangling link's target was not made";
  EXPECT_EQ(fs::file_size(tree.path("target")), 4u);
}

// MoveFileExW replaces names, never data, and refuses what Windows refuses.
TEST(StandInFiles, MoveReplacesANameAndRefusesWhatWindowsRefuses) {
  ScopedTree tree;
  tree.write("outside", "keep");
  tree.write("read-only", "old");
  fs::permissions(tree.path("read-only"), fs::perms::owner_read | fs::perms::group_read);
  fs::create_directories(tree.path("dir"));
  ASSERT_EQ(::link(tree.path("outside").c_str(), tree.path("hard-link").c_str()), 0);
  ASSERT_EQ(::symlink(tree.path("outside").c_str(), tree.path("link").c_str()), 0);
  ASSERT_EQ(::symlink(tree.path("absent").c_str(), tree.path("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(tree.path("dir").c_str(), tree.path("dir-link").c_str()), 0);

  const struct {
    const char* to;
    int error;  // 0: replaced
  } moves[] = {
      {"new", 0},      {"hard-link", 0},     {"link", 0}, {"dangling", 0}, {"read-only", EACCES},
      {"dir", EACCES}, {"dir-link", EACCES},
  };
  for (const auto& c : moves) {
    tree.write("fresh", "");
    const BOOL moved =
        MoveFileExW(tree.path("fresh").c_str(), tree.path(c.to).c_str(), MOVEFILE_REPLACE_EXISTING);
    if (c.error == 0) {
      EXPECT_TRUE(moved) << c.to;
      EXPECT_FALSE(fs::exists(tree.path("fresh"))) << c.to;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree.path(c.to)))) << c.to;
      EXPECT_EQ(fs::file_size(tree.path(c.to)), 0u) << c.to;
    } else {
      EXPECT_FALSE(moved) << c.to;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.to;
    }
  }
  EXPECT_FALSE(
      MoveFileExW(tree.path("gone").c_str(), tree.path("new").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
  fs::ifstream outside(tree.path("outside"));
  std::string kept;
  std::getline(outside, kept);
  EXPECT_EQ(kept, "keep") << "no other name's data and no link's target changed";
  EXPECT_FALSE(fs::exists(tree.path("absent")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tree.path("dir"))));
}

TEST(StandInFiles, AttributesOfTheNameItself) {
  ScopedTree tree;
  tree.write("file", "x");
  tree.write("read-only", "x");
  fs::permissions(tree.path("read-only"), fs::perms::owner_read);
  fs::create_directories(tree.path("dir"));
  ASSERT_EQ(::symlink(tree.path("file").c_str(), tree.path("link").c_str()), 0);
  ASSERT_EQ(::symlink(tree.path("dir").c_str(), tree.path("dir-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    DWORD attributes;
  } kinds[] = {
      {"file", FILE_ATTRIBUTE_NORMAL},
      {"read-only", FILE_ATTRIBUTE_READONLY},
      {"dir", FILE_ATTRIBUTE_DIRECTORY},
      {"link", FILE_ATTRIBUTE_REPARSE_POINT},
      {"dir-link", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"fifo", FILE_ATTRIBUTE_DEVICE},
      {"absent", INVALID_FILE_ATTRIBUTES},
  };
  for (const auto& c : kinds) {
    EXPECT_EQ(GetFileAttributesW(tree.path(c.name).c_str()), c.attributes) << c.name;
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
}

TEST(StandInFiles, AnsiTextBecomesFileNameBytes) {
  const std::string text("C:\\a\0b\\", 7);
  WCHAR out[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), 7, nullptr, 0), 7);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), 7, out, 6), 0);
  EXPECT_EQ(std::string(out, 8), "xxxxxxxx") << "a too small buffer is left untouched";
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), 7, out, 8), 7);
  EXPECT_EQ(std::string(out, 7), std::string("C:/a\0b/", 7));
}

// Windows' runtime reads wait for input; so do the stand-in's, also on a
// non-blocking pipe whose writer has not written yet.
TEST(StandInRuntime, ReadWaitsOnANonBlockingPipe) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK), 0);
  const pid_t writer = ::fork();
  ASSERT_NE(writer, -1);
  if (writer == 0) {
    ::usleep(200 * 1000);
    const ssize_t ignored = ::write(pipe_fds[1], "late", 4);
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buffer[8];
  EXPECT_EQ(_read(pipe_fds[0], buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "late");
  EXPECT_EQ(_read(pipe_fds[0], buffer, sizeof buffer), 0);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(writer, &status, 0);
}

TEST(StandInRuntime, HandlesOfDescriptors) {
  const int fd = _open("NUL", _O_RDONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_get_osfhandle(fd), fd);
  EXPECT_EQ(GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))),
            static_cast<DWORD>(FILE_TYPE_CHAR));
  char byte;
  EXPECT_EQ(_read(fd, &byte, 1), 0) << "the null device reads as empty";
  EXPECT_EQ(_close(fd), 0);
  EXPECT_EQ(_get_osfhandle(fd), -1) << "a closed descriptor has no handle";
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
