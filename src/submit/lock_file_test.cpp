#include "submit/lock_file.h"

#include <windows.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "stand_in_hooks.h"
#include "support/temp_tree.h"

namespace fs = boost::filesystem;

namespace {

// A file that cannot be opened reads as empty, so only a comparison with non-empty text proves
// that the file is there.
std::string content_of(const fs::path& path) {
  fs::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only a regular file of one name is renewed where it stands: emptied, its
// time now, the same file. Everything else stays as it was, at once and
// without a wait (a FIFO without a reader would block an open that waits).
TEST(RenewInPlace, OnlyAPlainFileOfOneNameIsWritten) {
  TempTree tree;
  tree.write("outside", "outside bytes");
  const fs::path outside = tree.root / "outside";
  const std::time_t stale = std::time(nullptr) - 7200;
  fs::last_write_time(outside, stale);
  const fs::path link = tree.root / "link", second = tree.root / "second",
                 dangling = tree.root / "dangling", fifo = tree.root / "fifo",
                 dir = tree.root / "dir";
  fs::create_symlink(outside, link);
  fs::create_hard_link(outside, second);
  fs::create_symlink(tree.root / "never made", dangling);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  fs::create_directory(dir);

  // Emptying an empty file dates nothing on Windows: its time is set.
  bool held = true;
  for (const char* content : {"old lock content", ""}) {
    tree.write("plain", content);
    const fs::path plain = tree.root / "plain";
    fs::last_write_time(plain, stale);
    struct stat before;
    ASSERT_EQ(::stat(plain.c_str(), &before), 0);
    EXPECT_TRUE(renew_in_place(plain, held)) << content;
    EXPECT_FALSE(held);
    struct stat after;
    ASSERT_EQ(::stat(plain.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << content << ": renewed where it stands";
    EXPECT_EQ(after.st_size, 0) << content;
    EXPECT_LE(std::time(nullptr) - after.st_mtime, 5) << content;
  }

  const struct {
    const fs::path& path;
    const char* what;
  } refused[] = {
      {link, "a link"}, {second, "a second name"}, {dangling, "a dangling link"},
      {fifo, "a FIFO"}, {dir, "a directory"},      {tree.root / "absent", "nothing"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(renew_in_place(c.path, held)) << c.what;
    EXPECT_FALSE(held) << c.what << ": nothing another process holds";
  }
  EXPECT_EQ(content_of(outside), "outside bytes");
  EXPECT_EQ(fs::last_write_time(outside), stale);
  EXPECT_FALSE(fs::exists(tree.root / "never made"));
  EXPECT_TRUE(fs::is_directory(dir));
}

// An open for the renewal refused as a hold (Windows' sharing violation,
// and the access refused that Windows gives for an open file) may pass only
// on a plain file: a FIFO or a directory refused so stays refused.
TEST(RenewInPlace, ARefusalIsAHoldOnlyOnAPlainFile) {
  TempTree tree;
  tree.write("plain", "");
  const fs::path fifo = tree.root / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  fs::create_directory(tree.root / "dir");
  static int refusal;
  stand_in_before_open = [](LPCWSTR, DWORD, DWORD) { return static_cast<DWORD>(refusal); };
  const struct {
    const char* name;
    int refusal;
    bool held;
  } cases[] = {
      {"plain", ERROR_SHARING_VIOLATION, true},
      {"plain", EACCES, true},
      {"plain", EPERM, false},
      {"fifo", EACCES, false},
      {"fifo", ERROR_SHARING_VIOLATION, false},
      {"dir", EACCES, false},
  };
  for (const auto& c : cases) {
    refusal = c.refusal;
    bool held = !c.held;
    EXPECT_FALSE(renew_in_place(tree.root / c.name, held)) << c.name;
    EXPECT_EQ(held, c.held) << c.name << ", " << std::strerror(c.refusal);
  }
  stand_in_before_open = nullptr;
  EXPECT_TRUE(is_plain_file(tree.root / "plain"));
  EXPECT_FALSE(is_plain_file(fifo));
}

// What another process can be causing for a moment, as each target reports
// it, against what stays.
TEST(LockFileErrors, PassingAgainstLasting) {
  namespace errc = boost::system::errc;
  // Builds codes in the system category, which the classifiers match by exact number; the errc
  // rows below reach them as generic codes instead.
  const auto system = [](int code) {
    return boost::system::error_code(code, boost::system::system_category());
  };
  // The two answers are independent: a sharing violation is both, permission_denied is only a
  // hold, and a missing entry only a passing removal failure. The last three rows are neither.
  const struct {
    boost::system::error_code error;
    bool hold, passing_removal;
  } cases[] = {
      {system(ERROR_SHARING_VIOLATION), true, true},
      {system(ERROR_NOT_SUPPORTED), false, true},
      {errc::make_error_code(errc::permission_denied), true, false},
      {errc::make_error_code(errc::no_such_file_or_directory), false, true},
      {errc::make_error_code(errc::directory_not_empty), false, true},
      {errc::make_error_code(errc::operation_not_permitted), false, false},
      {errc::make_error_code(errc::read_only_file_system), false, false},
      {errc::make_error_code(errc::no_space_on_device), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_hold(c.error), c.hold) << c.error.message();
    EXPECT_EQ(is_passing_removal_failure(c.error), c.passing_removal) << c.error.message();
  }
}

}  // namespace
