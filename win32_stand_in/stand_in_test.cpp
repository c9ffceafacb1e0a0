// The stand-in's own internals, native only: its registry tree, the version
// it reads from that tree, the uname mapping, and what only POSIX has (FIFOs,
// links the rows under Wine cannot make, non-blocking descriptors). What the
// program relies on from each call, on both builds, is in contract/.
#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "processor.h"
#include "support/scoped_variable.h"

namespace {

namespace fs = boost::filesystem;

// A private registry tree (GLITCHPOST_REGISTRY) for one test, removed with
// everything in it afterwards.
struct ScopedTree {
  ScopedTree()
      : root(fs::temp_directory_path() / fs::unique_path("stand-in-%%%%-%%%%-%%%%")),
        made(fs::create_directories(root)),
        variable("GLITCHPOST_REGISTRY", root.string()) {}
  ~ScopedTree() {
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
  bool made;
  ScopedVariable variable;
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

// What the tree cannot hold, or holds as no value, is not found.
TEST(StandInInternalRegistryTree, NamesAndEntriesThatAreNoValues) {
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

  for (const char* sub_key : {"SOFTWARE\\Maker\\App\\..\\App", "SOFTWARE\\Maker\\App\\Empty"}) {
    HKEY key_out = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(kSentinel));
    EXPECT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub_key, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key_out),
        ERROR_FILE_NOT_FOUND)
        << sub_key;
    EXPECT_EQ(key_out, nullptr) << sub_key << ": a failed open sets the key to NULL";
  }
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

// A FIFO with no writer would hold a blocking open for ever. The query runs
// in a child process that an alarm ends, so a hang fails the test instead of
// stopping the suite.
TEST(StandInInternalRegistryTreeDeathTest, FifoIsNoValueAtOnce) {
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

// Names match without regard to ASCII case, as Windows matches them; of
// entries that differ only in case, the exact name wins, else the first in
// byte order.
TEST(StandInInternalRegistryTree, NamesMatchWithoutRegardToCase) {
  ScopedTree registry;
  registry.write(std::string(kKeyDir) + "/Value", std::string("exact\0", 6));
  registry.write(std::string(kKeyDir) + "/VALUE", std::string("upper\0", 6));
  registry.write(std::string(kKeyDir) + "/vAlue", std::string("other\0", 6));
  // Names one character longer or shorter than the ones asked for.
  registry.write(std::string(kKeyDir) + "/Shortx", std::string("longer\0", 7));
  registry.write(std::string(kKeyDir) + "/Lon", std::string("shorter\0", 8));
  const struct {
    const char* sub_key;
    const char* value;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"software\\maker\\app", "Value", "exact"},
      {"SOFTWARE\\Maker\\App", "value", "upper"},  // "VALUE" sorts before "vAlue"
      {"SOFTWARE\\Maker\\App", "VALUE", "upper"},
      {"SOFTWARE\\wow6432node\\Maker\\App", "vALUE", "upper"},
      {"SOFTWARE\\Maker\\App", "Valu\xc9", nullptr},  // ASCII case only
      {"SOFTWARE\\Maker\\App", "SHORT", nullptr},     // no prefix of a longer name
      {"SOFTWARE\\Maker\\App", "Short", nullptr},
      {"SOFTWARE\\Maker\\App", "LONG", nullptr},  // nor a longer one of a shorter
  };
  for (const auto& c : cases) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.sub_key, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key),
        ERROR_SUCCESS)
        << c.sub_key;
    char data[8] = {};
    DWORD size = sizeof data;
    const LSTATUS read =
        RegQueryValueExA(key, c.value, nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size);
    if (c.want) {
      EXPECT_EQ(read, ERROR_SUCCESS) << c.sub_key << " " << c.value;
      EXPECT_STREQ(data, c.want) << c.sub_key << " " << c.value;
    } else {
      EXPECT_EQ(read, ERROR_FILE_NOT_FOUND) << c.value;
    }
    RegCloseKey(key);
  }
}

struct VersionCase {
  const char* name;
  std::string major, minor, build;  // value bytes; "-" means absent
  BOOL result;
  DWORD want_major, want_minor, want_build;
};

TEST(StandInInternalVersion, ReadsTheVersionWindowsStoresFromTheTree) {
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

TEST(StandInInternalProcessor, MapsUnameMachines) {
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

// What only POSIX has: a FIFO, which opens without waiting for a writer, and
// the combinations of access and disposition that the program never uses,
// which are refused. (Everything Win32 has is in contract/.)
TEST(StandInInternalFiles, OpensWithoutBlockingAndOnlyAsTheProgramDoes) {
  ScopedTree tree;
  tree.write("target", "keep");
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
  HANDLE fifo = CreateFileW(tree.path("fifo").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(fifo, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(fifo), static_cast<DWORD>(FILE_TYPE_PIPE));
  EXPECT_TRUE(CloseHandle(fifo));
  EXPECT_EQ(CreateFileW(tree.path("target").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
  EXPECT_EQ(fs::file_size(tree.path("target")), 4u);
}

// Links that the contract rows cannot make under Wine: a hard link and a
// dangling symbolic link at the new name go as names; their data and
// targets stay.
TEST(StandInInternalFiles, MoveReplacesHardAndDanglingLinksAsNames) {
  ScopedTree tree;
  tree.write("outside", "keep");
  ASSERT_EQ(::link(tree.path("outside").c_str(), tree.path("hard-link").c_str()), 0);
  ASSERT_EQ(::symlink(tree.path("absent").c_str(), tree.path("dangling").c_str()), 0);
  for (const char* to : {"hard-link", "dangling"}) {
    tree.write("fresh", "");
    EXPECT_TRUE(
        MoveFileExW(tree.path("fresh").c_str(), tree.path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        << to;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree.path(to)))) << to;
    EXPECT_EQ(fs::file_size(tree.path(to)), 0u) << to;
  }
  EXPECT_EQ(fs::file_size(tree.path("outside")), 4u);
  EXPECT_FALSE(fs::exists(tree.path("absent")));
}

// FIFOs and the read-only rule (no write permission at all) are this
// system's; Wine shows a Unix link as no reparse point, so the row is native.
TEST(StandInInternalFiles, AttributesOfTheNameItself) {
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

// Windows lets every writer of a file set its times. Linux lets a writer who
// is not the file's owner set them only to now: the renewal in place of
// another account's lock file that the run may write (mode 0666) sets now,
// and that much the stand-in keeps. Any other time needs the owner here.
TEST(StandInInternalFiles, AWriterWhoIsNotTheOwnerSetsTheTimeToNow) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  ScopedTree tree;
  ::chmod(tree.root.c_str(), 0755);
  tree.write("lock", "old");
  const std::string lock = tree.path("lock");
  ::chmod(lock.c_str(), 0666);
  const std::time_t stale = std::time(nullptr) - 7200;
  fs::last_write_time(lock, stale);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    HANDLE file = CreateFileW(lock.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) ::_exit(11);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (!SetEndOfFile(file) || !SetFileTime(file, nullptr, nullptr, &now)) ::_exit(12);
    // An hour before now: only the owner may.
    std::uint64_t units =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    units -= std::uint64_t{3600} * 10000000;
    const FILETIME earlier{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
    if (SetFileTime(file, nullptr, nullptr, &earlier) || GetLastError() != EPERM) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no second account, 11 no open, 12 no time, 13 a time "
                                       "not now set";
  EXPECT_EQ(fs::file_size(lock), 0u);
  EXPECT_LE(std::time(nullptr) - fs::last_write_time(lock), 5);
}

// Backslashes become slashes, as Wine maps a Windows path.
TEST(StandInInternalFiles, AnsiTextBecomesFileNameBytes) {
  const std::string text("C:\\a\0b\\", 7);
  WCHAR out[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), 7, nullptr, 0), 7);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), 7, out, 6), 0);
  EXPECT_EQ(std::string(out, 8), "xxxxxxxx") << "a too small buffer is left untouched";
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), 7, out, 8), 7);
  EXPECT_EQ(std::string(out, 7), std::string("C:/a\0b/", 7));
}

// A name on the current drive (one leading backslash) lies below the drive
// root that the machine's environment names, as its registry does; a UNC name
// and any other text do not. The size query counts the root.
TEST(StandInInternalFiles, ANameOnTheCurrentDriveLiesBelowTheDriveRoot) {
  const auto convert = [](const std::string& text) {
    const int size = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), size, nullptr, 0);
    std::string out(static_cast<std::size_t>(needed > 0 ? needed : 0), 'x');
    const int length =
        MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), size, &out[0], needed);
    EXPECT_EQ(length, needed) << text;
    return out;
  };
  EXPECT_EQ(convert("\\PrivateTemp"), "/PrivateTemp") << "no drive root set: /";
  {
    ScopedVariable drive("GLITCHPOST_DRIVE_ROOT", "/srv/drive/");
    EXPECT_EQ(convert("\\"), "/srv/drive/");
    EXPECT_EQ(convert("\\PrivateTemp"), "/srv/drive/PrivateTemp");
    EXPECT_EQ(convert("\\a\\version"), "/srv/drive/a/version");
    EXPECT_EQ(convert("\\\\host\\share"), "//host/share") << "a UNC name";
    EXPECT_EQ(convert("/opt/vantrell\\"), "/opt/vantrell/") << "a host path";
    EXPECT_EQ(convert("C:\\a"), "C:/a");
    const std::string text("\\ab", 3);
    WCHAR small[12];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), 3, small, 12), 0)
        << "the text fits, the root does not";
  }
  EXPECT_EQ(convert("\\PrivateTemp"), "/PrivateTemp") << "the scope put the variable back";
}

// The scheduler's state of thread `tid` of this process ('S': asleep).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

// Windows' runtime reads wait for input; so do the stand-in's, also on a
// non-blocking pipe whose writer has not written yet. The bytes come only
// once the reader sleeps, so its first read has found the pipe empty.
TEST(StandInInternalRuntime, ReadWaitsOnANonBlockingPipe) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK), 0);
  std::atomic<pid_t> reader_tid{0};
  std::atomic<bool> done{false};
  int first = -2, second = -2;
  char buffer[8] = {};
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    first = _read(pipe_fds[0], buffer, sizeof buffer);
    second = _read(pipe_fds[0], buffer + 4, sizeof buffer - 4);
    done = true;
  });
  // A read that does not wait ends the thread instead of putting it to sleep.
  while (!done && (reader_tid == 0 || thread_state(reader_tid) != 'S')) {
    std::this_thread::yield();
  }
  EXPECT_EQ(::write(pipe_fds[1], "late", 4), 4);
  ::close(pipe_fds[1]);
  reader.join();
  EXPECT_EQ(first, 4);
  EXPECT_EQ(std::string(buffer, 4), "late");
  EXPECT_EQ(second, 0);
  ::close(pipe_fds[0]);
}

}  // namespace
