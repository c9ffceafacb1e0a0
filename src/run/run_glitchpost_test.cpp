#include "run/run_glitchpost.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace {

// Standard input from a file of the test's own, restored afterwards.
struct ScopedStandardInput {
  explicit ScopedStandardInput(const std::string& path) : saved(::fcntl(0, F_DUPFD_CLOEXEC, 3)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(fd, 0);
    ::close(fd);
  }
  ~ScopedStandardInput() {
    ::dup2(saved, 0);
    ::close(saved);
  }
  ScopedStandardInput(const ScopedStandardInput&) = delete;
  ScopedStandardInput& operator=(const ScopedStandardInput&) = delete;
  const int saved;
};

// Each variable alone: OpenSSL reads them at libcurl's global initialisation,
// and any one of them can lead it to load a library the caller chose.
TEST(RunGlitchpost, RemovesEachOpenSslAndKeyLogVariableOnItsOwn) {
  ScopedRegistry registry;
  registry.product.write("report", "text");
  for (const char* name : {"SSLKEYLOGFILE", "OPENSSL_CONF", "OPENSSL_ENGINES", "OPENSSL_MODULES"}) {
    setenv(name, registry.product.path("named").c_str(), 1);
    ScopedStandardInput input(registry.product.path("report"));
    std::string program = "glitchpost", dry_run = "-n";
    char* argv[] = {&program[0], &dry_run[0], nullptr};
    optind = 0;
    EXPECT_EQ(run_glitchpost(2, argv), 0) << name;
    std::fflush(stdout);
    EXPECT_EQ(std::getenv(name), nullptr) << name << " left in the environment";
    unsetenv(name);
  }
}

}  // namespace
