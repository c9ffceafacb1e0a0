// The whole program, run in this process once per input: the command line and
// POSIXLY_CORRECT, a stand-in registry tree, the product root and its files,
// the throttle lock, the kind of standard input and the report, and a fake
// transfer that answers as the input says. Each run is checked against the
// program's documented rules, written out here on their own: the exit code,
// standard output byte for byte, the shape of each standard error line, the
// body (its pairs decode back to exactly the inputs, in the fixed order), the
// posted body against the dry run's, and the product root afterwards.
#include <curl/curl.h>
#include <fcntl.h>
#include <getopt.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <boost/filesystem/operations.hpp>

#include "run/run_glitchpost.h"
#include "submit/feedback_settings.h"
#include "support/fake_curl.h"
#include "support/temp_tree.h"

namespace fs = boost::filesystem;

namespace {

// ---------------------------------------------------------------- the world

std::string work;      // everything a run sees lives below it
std::string registry;  // GLITCHPOST_REGISTRY
std::string product;   // the product root the registry names
std::string arch_id;   // what the host processor gives
bool host_root_clean;  // "\" (no configured root) names nothing on this host
int real_stderr = -1;  // where findings go while the run's stderr is captured
int real_stdout = -1;

const char kDecoyRoot[] = "/nonexistent-glitchpost-decoy";

struct Entry;
std::string listing(const std::string& root);

// Whether the disk under the world has (nearly) no room left: the captured
// streams may then have lost the program's lines.
bool disk_nearly_full() {
  struct statvfs disk;
  return ::statvfs(work.c_str(), &disk) == 0 &&
         static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize < (1u << 20);
}

[[noreturn]] void finding(const std::string& what) {
  if (disk_nearly_full())
    stop_for_full_disk("less than 1 MiB free where the runs' files are", real_stderr);
  std::fflush(stdout);
  dup2(real_stdout, 1);
  dup2(real_stderr, 2);
  std::fprintf(stderr, "whole-program oracle: %s\n", what.c_str());
  if (std::getenv("WHOLE_PROGRAM_LISTING") != nullptr) {
    std::fprintf(stderr, "registry:\n%s\nproduct:\n%s\n", listing(registry).c_str(),
                 listing(product).c_str());
  }
  std::abort();
}

void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 && is_full_disk_error(errno)) stop_for_full_disk("cannot create " + path, real_stderr);
  if (fd < 0) finding("cannot write " + path);
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && is_full_disk_error(errno)) stop_for_full_disk("cannot write " + path, real_stderr);
    if (n <= 0) finding("cannot write " + path);
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void set_time(const std::string& path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    finding("cannot set the time of " + path);
  }
}

std::string read_whole(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return bytes;
  char chunk[1 << 16];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, n);
  ::close(fd);
  return bytes;
}

// ---------------------------------------------------------- the product root

struct Entry {
  char kind = '?';   // f file, d directory, l link, p FIFO, o other
  std::string data;  // a file's bytes, a link's target
  std::uintmax_t links = 0;
  std::time_t mtime = 0;
};
using Snapshot = std::map<std::string, Entry>;

void snapshot_into(const std::string& directory, const std::string& relative, Snapshot& out) {
  std::error_code ignored;
  boost::system::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::string path = directory + "/" + name;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    Entry entry;
    entry.links = st.st_nlink;
    entry.mtime = st.st_mtime;
    if (S_ISREG(st.st_mode)) {
      entry.kind = 'f';
      entry.data = read_whole(path);
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = 'l';
      entry.data = fs::read_symlink(path).string();
    } else if (S_ISFIFO(st.st_mode)) {
      entry.kind = 'p';
    } else {
      entry.kind = 'o';
    }
    out[rel] = entry;
    if (entry.kind == 'd') snapshot_into(path, rel, out);
  }
}

Snapshot snapshot(const std::string& root) {
  Snapshot out;
  snapshot_into(root, "", out);
  return out;
}

std::string listing(const std::string& root) {
  std::string out;
  for (const auto& [name, entry] : snapshot(root)) {
    std::string data;
    for (const char c : entry.data.substr(0, 80))
      data += c >= 32 && c < 127 ? std::string(1, c)
                                 : "%" + std::to_string(static_cast<unsigned char>(c));
    out += "  " + name + " " + entry.kind + " [" + data + "]\n";
  }
  return out;
}

// ------------------------------------------------------------------ encoding

std::string escape(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body back as pairs; a byte that should have been escaped, or an escape
// that is not upper-case hex, is a finding.
Pairs decode_body(const std::string& body) {
  Pairs pairs;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(body.find('&', at), body.size());
    const std::string pair = body.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) finding("a pair without '=': " + pair);
    std::string value;
    for (std::size_t i = equals + 1; i < pair.size(); ++i) {
      if (pair[i] == '%') {
        if (i + 2 >= pair.size()) finding("a cut escape in " + pair);
        const int high = hex_value(pair[i + 1]), low = hex_value(pair[i + 2]);
        if (high < 0 || low < 0) finding("an escape that is not upper-case hex in " + pair);
        value += static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        value += pair[i];
      }
    }
    if (escape(value) != pair.substr(equals + 1)) finding("a value not escaped as the rules say");
    pairs.emplace_back(pair.substr(0, equals), value);
    if (end == body.size()) break;
    at = end + 1;
  }
  return pairs;
}

std::string encode(const Pairs& pairs) {
  std::string body;
  for (const auto& [key, value] : pairs) {
    if (!body.empty()) body += '&';
    body += key + "=" + escape(value);
  }
  return body;
}

// ------------------------------------------------------------- the input

const char* const kValueNames[] = {"PRODUCT_ROOT_D", "PANEL_VERSION", "PRODUCT_VERSION",
                                   "InstalledPatches", "SendFeedbackGroupId"};
const char* const kProductFiles[] = {"version", "etc/vantrell-release", ".revision", ".branch"};

std::string some_case(FuzzedDataProvider& in, const std::string& name) {
  std::string out = name;
  if (!in.ConsumeBool()) return out;
  for (char& c : out) {
    if (in.ConsumeBool())
      c = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
  }
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string no_nul(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// A value or product file as planted, and what the rules say reading it gives.
struct Planted {
  char kind = 'a';  // a absent, f file, d directory, p FIFO, w FIFO with a writer, z /dev/zero
  std::string bytes;
  int root_form = -1;  // of a PRODUCT_ROOT_D entry
};

// The OS version that Windows keeps in its registry, and its text in the form.
struct OsRow {
  std::uint32_t major, minor;
  const char* build;
  const char* text;
};

// What a dry run's description for the end-to-end replay on the other build
// (tests/e2e/test_replay.py) needs beyond the world itself, and whether it
// uses nothing that only this build has.
struct Replay {
  std::string why_not;  // empty: replayable
  bool decoys = false;
  std::map<std::string, std::string> values;  // the entry each name finds, canonically named
  int root_form = -1;
  std::vector<std::string> near_names;
  int lock_kind = 0;
  long long lock_offset = 0;
  bool stdin_closed = false;
};

Planted plant_kind(FuzzedDataProvider& in, std::size_t max_bytes) {
  Planted planted;
  const int kind = in.ConsumeIntegralInRange(0, 15);
  planted.kind = kind < 3 ? 'a' : kind < 12 ? 'f' : "dpwz"[kind - 12];
  if (planted.kind == 'f') planted.bytes = in.ConsumeRandomLengthString(max_bytes);
  return planted;
}

// Plants a value, a product file or the like; a writer is held open on a
// FIFO of kind 'w' until the run ends.
void plant(const std::string& path, const Planted& planted, std::vector<int>& writers) {
  fs::create_directories(fs::path(path).parent_path());
  switch (planted.kind) {
    case 'f':
      write_file(path, planted.bytes);
      break;
    case 'd':
      fs::create_directories(path);
      write_file(path + "/inside", "x");
      break;
    case 'p':
    case 'w':
      if (::mkfifo(path.c_str(), 0644) != 0) finding("mkfifo " + path);
      if (planted.kind == 'w') {
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) finding("cannot hold " + path);
        writers.push_back(fd);
      }
      break;
    case 'z':
      fs::create_symlink("/dev/zero", path);
      break;
    default:
      break;
  }
}

std::string trim(const std::string& text) {
  const char* const kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string> split(const std::string& text, const std::string& separators) {
  std::vector<std::string> tokens(1);
  for (const char c : text) {
    if (separators.find(c) != std::string::npos) {
      tokens.emplace_back();
    } else {
      tokens.back() += c;
    }
  }
  return tokens;
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += (i > from ? "." : "") + parts[i];
  return out;
}

// --------------------------------------------------------- the command line

struct Options {
  bool dry_run = false;
  std::string version;
  std::vector<std::string> words;
  int rejected = 0;
};

// The README's option rules, as a user reads them.
Options expected_options(const std::vector<std::string>& argv, bool posixly_correct) {
  Options options;
  bool ended = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (ended) {
      options.words.push_back(w);
    } else if (w == "--") {
      ended = true;
    } else if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
      const std::size_t equals = w.find('=');
      const std::string name = w.substr(2, equals == std::string::npos ? w.npos : equals - 2);
      const bool dry = !name.empty() && std::string("dry-run").compare(0, name.size(), name) == 0;
      const bool version =
          !name.empty() && std::string("version").compare(0, name.size(), name) == 0;
      if (dry && equals == std::string::npos) {
        options.dry_run = true;
      } else if (version && equals != std::string::npos) {
        options.version = w.substr(equals + 1);
      } else if (version && i + 1 < argv.size()) {
        options.version = argv[++i];
      } else {
        ++options.rejected;
      }
    } else if (w.size() > 1 && w[0] == '-') {
      for (std::size_t j = 1; j < w.size(); ++j) {
        if (w[j] == 'n') {
          options.dry_run = true;
        } else if (w[j] == 'v') {
          if (j + 1 < w.size()) {
            options.version = w.substr(j + 1);
          } else if (i + 1 < argv.size()) {
            options.version = argv[++i];
          } else {
            ++options.rejected;
          }
          break;
        } else {
          ++options.rejected;
        }
      }
    } else {
      options.words.push_back(w);
      if (posixly_correct) ended = true;
    }
  }
  return options;
}

std::string some_word(FuzzedDataProvider& in) {
  static const char* const kWords[] = {"-n",         "--dry-run",    "--dry",       "--d",
                                       "--dr",       "-v",           "--version",   "--ver",
                                       "--v",        "--version=",   "--ver=",      "--",
                                       "-",          "install",      "backend",     "zorb",
                                       "javascript", "warning",      "error",       "Install",
                                       "errors",     "-x",           "-nx",         "-nv",
                                       "-vn",        "--foo",        "--dry-run=1", "--dryrun",
                                       "--=",        "-q",           "--versions",  "1.2.3",
                                       "",           "warning error"};
  const std::size_t choice = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kWords) + 2);
  if (choice < std::size(kWords)) return kWords[choice];
  std::string word = no_nul(in.ConsumeRandomLengthString(24));
  if (choice == std::size(kWords)) return "-v" + word;
  if (choice == std::size(kWords) + 1) return "--version=" + word;
  return word;
}

// ---------------------------------------------------------------- one run

struct Captured {
  int exit_code = 0;
  std::string out;
  std::string err;
};

Captured run_program(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (std::string& word : argv) pointers.push_back(&word[0]);
  pointers.push_back(nullptr);
  const std::string out_path = work + "/captured-out", err_path = work + "/captured-err";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) finding("cannot capture the streams");
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(out, 1);
  dup2(err, 2);
  ::close(out);
  ::close(err);
  // A fresh scan of the arguments, POSIXLY_CORRECT read again.
  optind = 0;
  Captured captured;
  captured.exit_code = run_glitchpost(static_cast<int>(argv.size()), pointers.data());
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  clearerr(stdout);
  dup2(real_stdout, 1);
  dup2(real_stderr, 2);
  captured.out = read_whole(out_path);
  captured.err = read_whole(err_path);
  return captured;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) finding("a standard error line without its line end");
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The renewal after a 429, as the README states it: exactly one empty lock
// file of the run's own at the lock path, no temporary name of the run left,
// every other name (data, kind, link target) as it was: a renewal removes no
// name it did not make. Kept apart from the rest of the oracle: it is the
// part a change of the renewal's design moves.
void check_renewal(const Snapshot& before, const Snapshot& after, const std::string& lock) {
  const auto it = after.find(lock);
  if (it == after.end()) finding("no lock file after a 429");
  if (it->second.kind != 'f' || !it->second.data.empty() || it->second.links != 1) {
    finding("the lock after a 429 is not one empty file of its own");
  }
  if (it->second.mtime < std::time(nullptr) - 60) finding("the lock after a 429 is not new");
  for (const auto& [name, entry] : after) {
    if (name != lock && before.count(name) == 0) finding("a name left after a 429: " + name);
  }
  for (const auto& [name, entry] : before) {
    if (name == lock || starts_with(name, lock + "/")) continue;
    const auto now = after.find(name);
    if (now == after.end()) finding("a name removed by a 429: " + name);
    if (now->second.kind != entry.kind || now->second.data != entry.data) {
      finding("a name changed by a 429: " + name);
    }
  }
}

void check_unchanged(const Snapshot& before, const Snapshot& after) {
  for (const auto& [name, entry] : after) {
    const auto was = before.find(name);
    if (was == before.end()) finding("a name appeared in the product root: " + name);
    if (was->second.kind != entry.kind || was->second.data != entry.data) {
      finding("a name changed in the product root: " + name);
    }
  }
  for (const auto& [name, entry] : before) {
    if (after.count(name) == 0) finding("a name vanished from the product root: " + name);
  }
}

const char kLockName[] = "glitchpost.lock";

// What the program removes from its environment before anything reads it.
const char* const kRemoved[] = {"SSLKEYLOGFILE", "OPENSSL_CONF", "OPENSSL_ENGINES",
                                "OPENSSL_MODULES"};

// The OS versions a world may have; the last has no version key at all.
const OsRow kOs[] = {{10, 0, "19041", "Windows 10.0.19041"},
                     {10, 0, "14393", "Windows 10.0"},
                     {6, 1, "7601", "Windows 6.1"},
                     {0, 0, nullptr, ""}};

// Writers held open on FIFOs of kind 'w' until the run ends, or until the
// input is given up on before it.
struct Writers {
  Writers() = default;
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;
  ~Writers() { close_all(); }
  void close_all() {
    for (const int fd : fds) ::close(fd);
    fds.clear();
  }
  std::vector<int> fds;
};

// What one input planted, and what of it the rules read. The transfer's
// answer is in fake_transfer.
struct World {
  std::time_t now = std::time(nullptr);
  std::vector<std::string> argv;
  bool posixly_correct = false;
  std::map<std::string, std::string> value;  // what reading each value gives
  std::string root_text;                     // what reading PRODUCT_ROOT_D gives
  const OsRow* os = nullptr;
  std::map<std::string, Planted> files;  // each product file
  int temp_kind = 0;                     // PrivateTemp: 0 absent, 1 a file, else a directory
  std::optional<std::time_t> lock_time;  // the lock's last-write time, as a reader sees it
  std::string content;                   // the report the program should read
  bool read_fails = false;               // standard input gives a read error
  Writers writers;
  Replay replay;
};

void write_replay(const World& world, const Options& options, int exit_code, const Pairs& pairs,
                  const std::vector<std::string>& rest);

// ------------------------------------------------------- building the world

void plant_command_line(FuzzedDataProvider& in, World& world) {
  world.argv = {"glitchpost"};
  const int word_count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < word_count; ++i) world.argv.push_back(some_word(in));
  world.posixly_correct = in.ConsumeBool();
  if (world.posixly_correct) {
    setenv("POSIXLY_CORRECT", "1", 1);
  } else {
    unsetenv("POSIXLY_CORRECT");
  }
  for (const char* name : kRemoved) {
    if (in.ConsumeBool()) setenv(name, (work + "/planted-" + name).c_str(), 1);
  }
}

// The configuration key in the 32-bit view, each component in some case, a
// decoy of every value in the 64-bit view, and the OS version, which Windows
// keeps in the 64-bit view. Returns the configuration key's directory.
std::string plant_registry_keys(FuzzedDataProvider& in, World& world) {
  std::string key = registry + "/HKEY_LOCAL_MACHINE/" + some_case(in, "SOFTWARE");
  const std::string software = key;
  key += "/" + some_case(in, "WOW6432Node") + "/" + some_case(in, "Vantrell") + "/" +
         some_case(in, "KTX Config") + "/" + some_case(in, "Config");
  world.replay.decoys = in.ConsumeBool();
  if (world.replay.decoys) {
    for (const char* name : kValueNames) {
      write_file(software + "/Vantrell/KTX Config/Config/" + name,
                 std::string(kDecoyRoot) + "/64-bit\\" + std::string(1, '\0'));
    }
  }
  const OsRow& os = kOs[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kOs) - 1)];
  world.os = &os;
  if (os.build == nullptr) {
    world.replay.why_not = "no version key";
    return key;
  }
  const std::string version_key = software + "/Microsoft/Windows NT/CurrentVersion/";
  const auto dword = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  write_file(version_key + "CurrentMajorVersionNumber", dword(os.major));
  write_file(version_key + "CurrentMinorVersionNumber", dword(os.minor));
  write_file(version_key + "CurrentBuildNumber", std::string(os.build) + std::string(1, '\0'));
  return key;
}

// A PRODUCT_ROOT_D file's text: this product's root in one of the forms the
// registry may hold, or one that names nothing.
void plant_root_text(FuzzedDataProvider& in, Planted& planted) {
  const int form = in.ConsumeIntegralInRange(0, 5);
  std::string text = form == 5 ? std::string(kDecoyRoot) : product;
  if (form == 1 || form == 3) text += "\\";
  if (form == 2 || form == 3) std::replace(text.begin(), text.end(), '/', '\\');
  if (form == 4) text += std::string(1, '\0') + "junk\\";
  planted.bytes = text + std::string(1, '\0');
  planted.root_form = form;
}

// Each value: up to three entries whose names differ in case only, and a
// name that differs by one character more or less, which names another value.
void plant_values(FuzzedDataProvider& in, World& world, const std::string& key) {
  for (const char* name : kValueNames) {
    const bool is_root = std::strcmp(name, "PRODUCT_ROOT_D") == 0;
    std::map<std::string, Planted> entries;
    const int count = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < count; ++i) {
      const std::string entry_name = some_case(in, name);
      Planted planted = plant_kind(in, 64);
      if (is_root && planted.kind == 'f') plant_root_text(in, planted);
      if (planted.kind != 'a') entries.emplace(entry_name, planted);
    }
    if (in.ConsumeBool()) {
      const std::string longer = std::string(name) + "X";
      const std::string shorter = std::string(name).substr(0, std::strlen(name) - 1);
      const std::string near = in.ConsumeBool() ? longer : shorter;
      write_file(key + "/" + near, "decoy" + std::string(1, '\0'));
      world.replay.near_names.push_back(near);
    }
    const Planted* chosen = nullptr;
    const auto exact = entries.find(name);
    if (exact != entries.end()) {
      chosen = &exact->second;
    } else {
      for (const auto& [entry_name, planted] : entries) {
        if (lower(entry_name) == lower(name)) {
          chosen = &planted;
          break;  // the map is in byte order
        }
      }
    }
    for (const auto& [entry_name, planted] : entries)
      plant(key + "/" + entry_name, planted, world.writers.fds);
    std::string read;
    if (chosen != nullptr && chosen->kind == 'f' && !chosen->bytes.empty()) {
      read = chosen->bytes.substr(0, chosen->bytes.size() - 1);
    }
    world.value[name] = read;
    if (chosen != nullptr && chosen->kind == 'f') {
      if (is_root) {
        world.replay.root_form = chosen->root_form;
      } else {
        world.replay.values[name] = chosen->bytes;
      }
    }
    if (is_root) world.root_text = read;
  }
}

void plant_product_files(FuzzedDataProvider& in, World& world) {
  fs::create_directories(product);
  for (const char* name : kProductFiles) {
    Planted planted = plant_kind(in, 96);
    if (planted.kind == 'f' && in.ConsumeBool()) {
      // What the version rules look at: dotted words and the separators
      // between words, which random bytes seldom make.
      static const char* const kParts[] = {"17", "8", "11", "", "0b", "x"};
      static const char* const kSeparators[] = {" ", "  ", "\t", "\n", "\r\n", " \n"};
      std::string text;
      const int words = in.ConsumeIntegralInRange(1, 3);
      for (int w = 0; w < words; ++w) {
        if (w > 0) text += kSeparators[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
        const int parts = in.ConsumeIntegralInRange(1, 6);
        for (int i = 0; i < parts; ++i) {
          text +=
              std::string(i > 0 ? "." : "") + kParts[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
        }
      }
      // Random bytes around it, for white space to trim or words to split.
      const std::string& around = planted.bytes;
      planted.bytes = around.substr(0, std::min<std::size_t>(around.size(), 2)) + text +
                      (around.size() > 2 ? around.substr(2, 2) : std::string());
    } else if (planted.kind == 'f' && in.ConsumeIntegralInRange(0, 15) == 0) {
      // Large, and mostly a hole: NUL bytes are content like any other.
      planted.bytes.resize(in.ConsumeIntegralInRange<std::size_t>(1, 256 << 10), '\0');
    }
    world.files[name] = planted;
    if (planted.kind != 'a' && planted.kind != 'f' && planted.kind != 'd') {
      world.replay.why_not = "a product file that is a FIFO or a link";
    }
    plant(product + "/" + name, planted, world.writers.fds);
  }
}

// The lock entry of one of the kinds the replay numbers, dated `when`.
void plant_lock(World& world, const std::string& temp, std::time_t when) {
  const std::string lock = temp + "/" + kLockName;
  switch (world.replay.lock_kind) {
    case 0:
      break;
    case 1:  // a plain lock file
      write_file(lock, "");
      set_time(lock, when);
      world.lock_time = when;
      break;
    case 2:  // a lock file with a second name, which keeps its data
      write_file(lock, "second name's data");
      fs::create_hard_link(lock, temp + "/second-name");
      set_time(lock, when);
      world.lock_time = when;
      break;
    case 3:  // a directory tree
      write_file(lock + "/deeper/file", "in the tree");
      fs::create_directory(lock + "/empty");
      set_time(lock, when);
      world.lock_time = when;
      break;
    case 4:  // a link to another file, whose time a reader sees
      write_file(temp + "/link-target", "the link's target");
      set_time(temp + "/link-target", when);
      fs::create_symlink("link-target", lock);
      world.lock_time = when;
      break;
    case 5:  // a link that dangles
      fs::create_symlink("nowhere", lock);
      break;
    case 6:  // a link to a directory outside PrivateTemp
      fs::create_directories(product + "/elsewhere");
      write_file(product + "/elsewhere/file", "elsewhere");
      set_time(product + "/elsewhere", when);
      fs::create_symlink("../elsewhere", lock);
      world.lock_time = when;
      break;
    default:  // a FIFO
      if (::mkfifo(lock.c_str(), 0644) != 0) finding("mkfifo lock");
      set_time(lock, when);
      world.lock_time = when;
      break;
  }
}

void plant_private_temp(FuzzedDataProvider& in, World& world) {
  world.temp_kind = in.ConsumeIntegralInRange(0, 7);
  const std::string temp = product + "/PrivateTemp";
  if (world.temp_kind == 1) write_file(temp, "not a directory");
  if (world.temp_kind < 2) return;
  fs::create_directories(temp);
  // Other programs' names, of every length and near the lock's own.
  static const char* const kOthers[] = {"other.tmp",
                                        "other-program-scratch-file.tmp",
                                        "glitchpost.lock.kept",
                                        "glitchpost.lock.k",
                                        "glitchpost.lockfile",
                                        "glitchpost.lock.x.tmp.kept",
                                        "glitchpost.lock.",
                                        "glitchpost.lock.tmp",
                                        "glitchpost.lock..tmp",
                                        ".tmp",
                                        "glitchpost.lock.0123-4567-89ab-cdef.tmp"};
  for (const char* other : kOthers) {
    if (in.ConsumeBool()) write_file(temp + "/" + other, std::string("kept ") + other);
  }
  const std::time_t now = world.now;
  const std::time_t kTimes[] = {now - 100, now - 4000, now + 4000, now - 1700, now - 1900};
  const std::time_t when = kTimes[in.ConsumeIntegralInRange<std::size_t>(0, 4)];
  world.replay.lock_offset = static_cast<long long>(when - now);
  world.replay.lock_kind = in.ConsumeIntegralInRange(0, 7);
  // Under Wine a link looks like its target; one that dangles, one to a
  // directory and a FIFO are what the .exe sees otherwise than Windows would.
  if (world.replay.lock_kind >= 5) world.replay.why_not = "a lock entry Windows cannot have";
  plant_lock(world, temp, when);
}

void plant_stdin(FuzzedDataProvider& in, World& world) {
  const std::string report = in.ConsumeRandomLengthString(4096);
  const int stdin_kind = in.ConsumeIntegralInRange(0, 9);
  world.content = report;
  int fd = -1;
  if (stdin_kind <= 3) {  // a file
    write_file(work + "/stdin", report);
    fd = ::open((work + "/stdin").c_str(), O_RDONLY | O_CLOEXEC);
  } else if (stdin_kind <= 6) {  // a pipe holding the whole report, maybe non-blocking
    int ends[2];
    if (::pipe(ends) != 0) finding("pipe");
    if (::write(ends[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
      finding("pipe write");
    }
    ::close(ends[1]);
    if (stdin_kind == 6) ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    fd = ends[0];
  } else if (stdin_kind == 7) {  // closed: an empty report
    world.content.clear();
    world.replay.stdin_closed = true;
  } else if (stdin_kind == 8) {  // a directory: a read error
    fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    world.read_fails = true;
  } else {  // a file open for writing only: a read error
    fd = ::open((work + "/stdin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    world.read_fails = true;
  }
  if (fd >= 0) {
    dup2(fd, 0);
    ::close(fd);
  } else {
    ::close(0);
  }
}

void plant_answer(FuzzedDataProvider& in) {
  const int answer = in.ConsumeIntegralInRange(0, 15);
  fake_transfer.init_fails = answer == 0;
  if (answer == 1) fake_transfer.url_result = CURLE_UNSUPPORTED_PROTOCOL;
  static const CURLcode kFailures[] = {CURLE_COULDNT_CONNECT, CURLE_OPERATION_TIMEDOUT,
                                       CURLE_PEER_FAILED_VERIFICATION, CURLE_COULDNT_RESOLVE_HOST,
                                       CURLE_RECV_ERROR};
  if (answer == 2 || answer == 3) {
    fake_transfer.perform_result =
        kFailures[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kFailures) - 1)];
    fake_transfer.detail = no_nul(in.ConsumeRandomLengthString(40));
    std::replace(fake_transfer.detail.begin(), fake_transfer.detail.end(), '\n', ' ');
  }
  static const long kStatus[] = {200, 200, 429, 429, 500, 302, 404, 201, 503, 100};
  fake_transfer.status = kStatus[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatus) - 1)];
  const int chunk_count = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < chunk_count; ++i)
    fake_transfer.chunks.push_back(in.ConsumeRandomLengthString(64));
  // How the transfer pulls the body: rooms from one byte to the 2 MiB upload
  // buffer, and a rewind to its start somewhere in it, as before a retry.
  const int read_sizes = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < read_sizes; ++i) {
    const std::size_t room = in.ConsumeIntegralInRange<std::size_t>(1, 300);
    fake_transfer.read_sizes.push_back(room << in.ConsumeIntegralInRange(0, 13));
  }
  if (in.ConsumeBool()) fake_transfer.rewind_after = in.ConsumeIntegralInRange(0, 600);
}

// The world the input describes, in the order it is read; false when the
// input names no product root on a host whose own root ("\") is not clean.
bool build_world(FuzzedDataProvider& in, World& world) {
  plant_command_line(in, world);
  const std::string key = plant_registry_keys(in, world);
  plant_values(in, world, key);
  if (world.root_text.empty() && !host_root_clean) return false;
  plant_product_files(in, world);
  plant_private_temp(in, world);
  plant_stdin(in, world);
  plant_answer(in);
  return true;
}

// ------------------------------------------------------------- the rules

// What the rules say the run does.
struct Expected {
  Options options;
  bool ours = false;  // the root text names this world's product root
  Pairs pairs;        // the form, in its fixed order
  std::string body;
  bool temp_is_directory = false;
  bool throttled = false;
  int exit_code = 0;
  std::string out;
  std::vector<std::string> err;  // the exact lines after the options' diagnostics,
  std::string err_prefix;        // or, when set, one line with this prefix
  bool sent = false;             // the transfer is performed
  bool renewed = false;          // the throttle lock is renewed
};

// Whether the root text, as the program reads a directory from it, names
// this world's product root: a NUL byte makes it name nothing.
bool names_product(const std::string& root_text) {
  if (root_text.find('\0') != std::string::npos) return false;
  std::string text = root_text;
  if (text.empty() || text.back() != '\\') text += '\\';
  std::replace(text.begin(), text.end(), '\\', '/');
  return text.substr(0, text.size() - 1) == product;
}

// The product's fields as the registry and the product files give them.
struct Product {
  std::string version = "unknown", build = "unknown", microupdate, revision, branch;
};

Product expected_product(const World& world, bool ours) {
  const auto file_text = [&](const char* name) {
    const Planted& planted = world.files.at(name);
    return ours && planted.kind == 'f' ? trim(planted.bytes) : std::string();
  };
  Product fields;
  std::string registry_version = world.value.at("PANEL_VERSION");
  if (registry_version.empty()) registry_version = world.value.at("PRODUCT_VERSION");
  const std::vector<std::string> tokens = split(file_text("version"), " ");
  std::string version = registry_version, build;
  if (registry_version.empty() || tokens.front() == registry_version) {
    version = tokens.front();
    build = tokens.back();
  }
  if (!version.empty()) fields.version = version;
  if (!build.empty()) fields.build = build;
  const std::vector<std::string> words = split(file_text("etc/vantrell-release"), " \t\n");
  const std::vector<std::string> parts = split(words.front(), ".");
  if (parts.size() >= 4) {
    fields.version = join(parts, 0, 3);
    fields.microupdate = "vantrell-" + fields.version + "-" + join(parts, 3, parts.size());
  }
  if (fields.microupdate.empty()) fields.microupdate = world.value.at("InstalledPatches");
  fields.revision = file_text(".revision");
  fields.branch = file_text(".branch");
  return fields;
}

// The form that the product, the command line and the report give.
Pairs expected_pairs(const World& world, const Options& options, bool ours) {
  const Product fields = expected_product(world, ours);
  const std::string version = options.version.empty() ? fields.version : options.version;
  std::string content_type = "1", level;
  for (const std::string& w : options.words) {
    if (w == "install") content_type = "2";
    if (w == "backend") content_type = "3";
    if (w == "zorb") content_type = "4";
    if (w == "javascript") content_type = "5";
    if (w == "warning") level = "2";
    if (w == "error") level = "1";
  }
  const std::string group = trim(world.value.at("SendFeedbackGroupId"));
  Pairs pairs{{"protocol_version", "1"},
              {"product_id", "1"},
              {"product_version", version},
              {"product_build", fields.build},
              {"product_revision", fields.revision},
              {"microupdate_version", fields.microupdate}};
  if (!fields.branch.empty()) pairs.emplace_back("product_branch", fields.branch);
  pairs.emplace_back("platform_id", "2");
  pairs.emplace_back("os_version", world.os->text);
  pairs.emplace_back("platform_arch_id", arch_id);
  pairs.emplace_back("content_type_id", content_type);
  if (!level.empty()) pairs.emplace_back("level_id", level);
  if (!group.empty()) pairs.emplace_back("group_id", group);
  pairs.emplace_back("content", world.content);
  return pairs;
}

// What the run must print and do, from the first rule that applies.
Expected expected_outcome(const World& world) {
  Expected expected;
  expected.options = expected_options(world.argv, world.posixly_correct);
  expected.ours = names_product(world.root_text);
  expected.pairs = expected_pairs(world, expected.options, expected.ours);
  expected.body = encode(expected.pairs);
  expected.temp_is_directory = expected.ours && world.temp_kind >= 2;
  expected.throttled =
      expected.temp_is_directory && world.lock_time && *world.lock_time >= world.now - 1800;
  if (world.read_fails) {
    expected.exit_code = 1;
    expected.err_prefix = "Unable to read the report from standard input: ";
  } else if (expected.throttled) {
    expected.exit_code = 1;
    expected.err = {
        "Error reporting is temporarily disabled due to client-side throttling. Try "
        "again later."};
  } else if (expected.options.dry_run) {
    expected.out = "Will send request: " + expected.body + "\n";
  } else if (fake_transfer.init_fails) {
    expected.exit_code = 1;
    expected.err = {"Unable to initialize CURL."};
  } else if (fake_transfer.url_result != CURLE_OK) {
    expected.exit_code = 1;
    expected.err = {std::string("Curl failed: ") + curl_easy_strerror(fake_transfer.url_result)};
  } else {
    expected.sent = true;
    for (const std::string& chunk : fake_transfer.chunks) expected.out += chunk;
    if (fake_transfer.perform_result != CURLE_OK) {
      expected.exit_code = 1;
      expected.err = {std::string("Curl failed: ") +
                      curl_easy_strerror(fake_transfer.perform_result) + ": " +
                      fake_transfer.detail.substr(0, CURL_ERROR_SIZE - 1)};
    } else if (fake_transfer.status == 200) {
      expected.out += "Error report was sent successfully\n";
    } else if (fake_transfer.status == 429 && expected.ours && world.temp_kind == 1) {
      expected.exit_code = 1;
      expected.err_prefix = "Unable to create the throttle lock file \"";
    } else {
      expected.err = {"Error occured while sending feedback. HTTP code returned: " +
                      std::to_string(fake_transfer.status)};
    }
  }
  expected.renewed = expected.sent && fake_transfer.perform_result == CURLE_OK &&
                     fake_transfer.status == 429 && expected.temp_is_directory;
  return expected;
}

// ---------------------------------------------------------------- the run

struct Outcome {
  Captured run;
  Snapshot before, after;  // the product root
};

Outcome run_in(World& world) {
  Outcome outcome;
  outcome.before = snapshot(product);
  outcome.run = run_program(world.argv);
  world.writers.close_all();
  outcome.after = snapshot(product);
  return outcome;
}

// ------------------------------------------------------------- the checks

// The run beside the rules, for a finding's message.
std::string shown(const World& world, const Expected& expected, const Captured& run) {
  std::string argv;
  for (const auto& w : world.argv) argv += " [" + w + "]";
  return "\n  argv:" + argv + "\n  exit " + std::to_string(run.exit_code) +
         " (rules: " + std::to_string(expected.exit_code) + ")\n  out: " + run.out.substr(0, 400) +
         "\n  rules' out: " + expected.out.substr(0, 400) + "\n  err: " + run.err.substr(0, 600);
}

// Each rejected option: getopt_long's diagnostic behind argv[0], which
// echoes the option as typed (a line end in it too), then our own line.
// Returns the lines of standard error after them.
std::vector<std::string> after_diagnostics(const std::string& err, int rejected) {
  std::size_t at = 0;
  for (int i = 0; i < rejected; ++i) {
    if (!starts_with(err.substr(at), "glitchpost: ")) {
      finding("a diagnostic without argv[0]: " + err.substr(at, 200));
    }
    const std::size_t end = err.find("\nUnknown option\n", at);
    if (end == std::string::npos) finding("no 'Unknown option' after: " + err.substr(at, 200));
    at = end + std::strlen("\nUnknown option\n");
  }
  return lines_of(err.substr(at));
}

void check_streams(const World& world, const Expected& expected, const Captured& run,
                   const std::vector<std::string>& rest) {
  if (run.exit_code != expected.exit_code) finding("exit code" + shown(world, expected, run));
  if (run.out != expected.out) finding("standard output" + shown(world, expected, run));
  if (!expected.err_prefix.empty()) {
    if (rest.size() != 1 || !starts_with(rest[0], expected.err_prefix)) {
      finding("standard error" + shown(world, expected, run));
    }
    if (starts_with(expected.err_prefix, "Unable to create") &&
        rest[0].find("PrivateTemp/glitchpost.lock\": ") == std::string::npos) {
      finding("the renewal's message names no lock path" + shown(world, expected, run));
    }
  } else if (rest != expected.err) {
    finding("standard error" + shown(world, expected, run));
  }
  if (expected.options.dry_run && !world.read_fails && !expected.throttled) {
    if (decode_body(run.out.substr(19, run.out.size() - 20)) != expected.pairs) {
      finding("body pairs");
    }
  }
}

void check_transfer(const World& world, const Expected& expected, const Captured& run) {
  if (fake_transfer.performs != (expected.sent ? 1 : 0)) {
    finding("transfers" + shown(world, expected, run));
  }
  if (expected.sent) {
    if (fake_transfer.posted != expected.body) finding("posted body" + shown(world, expected, run));
    if (decode_body(fake_transfer.posted) != expected.pairs) finding("posted pairs");
    if (fake_transfer.post_size != static_cast<long long>(expected.body.size())) {
      finding("the size the request's head announces is not the body's");
    }
    const long long rewind = fake_transfer.rewind_after;
    if (fake_transfer.rewinds !=
        (rewind >= 0 && rewind <= static_cast<long long>(expected.body.size()) ? 1 : 0)) {
      finding("the body was not taken back to its start when the transfer asked");
    }
    if (fake_transfer.url != kFeedbackUrl || fake_transfer.post != 1 ||
        fake_transfer.verify_peer != 1 || fake_transfer.verify_host != 2 ||
        fake_transfer.ca_info_set || fake_transfer.ca_path_set || !fake_transfer.ca_info_cleared ||
        !fake_transfer.ca_path_cleared || !fake_transfer.ssl_ctx_function_set) {
      finding("the transfer does not trust only the built-in CA" + shown(world, expected, run));
    }
    // Under Wine an upload pauses for up to a second at the end of some of
    // libcurl's bursts, one burst per upload buffer; the README's choice of
    // upload buffer gives the figures.
    if (fake_transfer.upload_buffer != kLargestUploadBuffer) {
      finding("the body is not handed to libcurl in its largest pieces");
    }
    for (std::size_t i = 0; i < fake_transfer.write_results.size(); ++i) {
      if (fake_transfer.write_results[i] != fake_transfer.chunks[i].size()) {
        finding("the write function failed the transfer");
      }
    }
  }
  if (fake_transfer.cleanups != (fake_transfer.init_fails ? 0 : fake_transfer.inits)) {
    finding("a handle not cleaned up");
  }
}

void check_product_root(const Expected& expected, const Outcome& outcome) {
  if (expected.renewed) {
    check_renewal(outcome.before, outcome.after, std::string("PrivateTemp/") + kLockName);
  } else {
    check_unchanged(outcome.before, outcome.after);
  }
}

void run_one(FuzzedDataProvider& in) {
  World world;
  if (!build_world(in, world)) return;  // "\" would be this host's own root
  const Outcome outcome = run_in(world);
  for (const char* name : kRemoved) {
    if (std::getenv(name) != nullptr) finding(std::string(name) + " left in the environment");
  }
  const Expected expected = expected_outcome(world);
  const std::vector<std::string> rest =
      after_diagnostics(outcome.run.err, expected.options.rejected);
  check_streams(world, expected, outcome.run, rest);
  check_transfer(world, expected, outcome.run);
  check_product_root(expected, outcome);
  if (world.replay.root_form < 0) world.replay.why_not = "no product root: the drive's own root";
  if (expected.options.dry_run && !world.read_fails && world.replay.why_not.empty()) {
    write_replay(world, expected.options, outcome.run.exit_code, expected.pairs, rest);
  }
}

std::string hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out + "\"";
}

// One JSON line per replayable dry run, appended to the file that
// WHOLE_PROGRAM_REPLAY names; every byte string is hex.
void write_replay(const World& world, const Options& options, int exit_code, const Pairs& pairs,
                  const std::vector<std::string>& rest) {
  const Replay& replay = world.replay;
  const char* file = std::getenv("WHOLE_PROGRAM_REPLAY");
  if (file == nullptr) return;
  const auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + hex(item);
    return out + "]";
  };
  std::string line = "{\"argv\":" + list(world.argv);
  line += ",\"posixly_correct\":" + std::string(world.posixly_correct ? "true" : "false");
  line += ",\"decoys\":" + std::string(replay.decoys ? "true" : "false");
  line += ",\"values\":{";
  bool first = true;
  for (const auto& [name, bytes] : replay.values) {
    line += (first ? "" : ",") + hex(name) + ":" + hex(bytes);
    first = false;
  }
  line += "},\"root_form\":" + std::to_string(replay.root_form);
  line += ",\"near_names\":" + list(replay.near_names);
  line += ",\"os\":[" + std::to_string(world.os->major) + "," + std::to_string(world.os->minor) +
          "," + world.os->build + "]";
  line += ",\"files\":{";
  first = true;
  for (const auto& [name, planted] : world.files) {
    if (planted.kind == 'a') continue;
    line +=
        (first ? "" : ",") + hex(name) + ":" + (planted.kind == 'd' ? "null" : hex(planted.bytes));
    first = false;
  }
  line += "},\"temp_kind\":" + std::to_string(world.temp_kind);
  line += ",\"lock_kind\":" + std::to_string(replay.lock_kind);
  line += ",\"lock_offset\":" + std::to_string(replay.lock_offset);
  line += ",\"stdin\":" + (replay.stdin_closed ? std::string("null") : hex(world.content));
  line += ",\"exit\":" + std::to_string(exit_code);
  line += ",\"rejected\":" + std::to_string(options.rejected);
  line += ",\"pairs\":[";
  first = true;
  for (const auto& [key, value] : pairs) {
    line += std::string(first ? "" : ",") + "[" + hex(key) + "," + hex(value) + "]";
    first = false;
  }
  line += "],\"stderr\":" + list(rest) + "}\n";
  std::FILE* out = std::fopen(file, "ab");
  if (out == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fclose(out);
}

// Also lets go of what the input's transfer recorded: kept until the next
// input, its blocks would be freed during that input's run, so whether an
// input ends with more blocks than it began with, for which libFuzzer runs it
// a second time to look for a leak (and its replay line is written twice),
// would depend on the input before it.
void clean_world() {
  fake_transfer = FakeTransfer();
  boost::system::error_code ignored;
  for (const std::string& path : {registry, product, work + "/stdin"})
    fs::remove_all(path, ignored);
  fs::create_directories(registry);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path base = fs::temp_directory_path() / fs::unique_path("glitchpost-whole-%%%%-%%%%");
  fs::create_directories(base);
  work = base.string();
  registry = work + "/registry";
  product = work + "/product";
  setenv("GLITCHPOST_REGISTRY", registry.c_str(), 1);
  utsname host;
  ::uname(&host);
  const std::string machine = host.machine;
  arch_id = machine == "x86_64" || machine == "amd64" ? "2" : "1";
  host_root_clean = true;
  for (const char* name : {"/version", "/etc/vantrell-release", "/.revision", "/.branch",
                           "/PrivateTemp", kDecoyRoot}) {
    struct stat st;
    if (::lstat(name, &st) == 0) host_root_clean = false;
  }
  real_stdout = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
  real_stderr = ::fcntl(2, F_DUPFD_CLOEXEC, 10);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(real_stderr)));
  std::atexit([] {
    boost::system::error_code ignored;
    fs::remove_all(work, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    clean_world();
    FuzzedDataProvider in(data, size);
    run_one(in);
    clean_world();
  } catch (const boost::filesystem::filesystem_error& e) {
    if (!is_full_disk_error(e.code().value())) throw;
    stop_for_full_disk(e.what(), real_stderr);
  }
  return 0;
}
