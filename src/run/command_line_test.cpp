/*
 * Checks how a CommandLine filled by hand changes an ErrorReport, without running getopt_long. The
 * registry is set up before each report, because constructing the report already discovers the
 * product's version and build. apply_command_line then replaces only what an option or a known
 * word names.
 */
#include "run/command_line.h"

#include <gtest/gtest.h>

#include "base/error_report.h"
#include "support/temp_tree.h"

namespace {

TEST(ApplyCommandLine, WordsSetTheirFieldLaterOnesWin) {
  const struct {
    std::vector<std::string> words;
    // A fresh report starts with "1" here and an empty level_id, so rows without a matching word
    // expect those values.
    const char* content_type_id;
    const char* level_id;
  } cases[] = {
      {{}, "1", ""},
      {{"install"}, "2", ""},
      {{"backend"}, "3", ""},
      {{"zorb"}, "4", ""},
      {{"javascript"}, "5", ""},
      {{"warning"}, "1", "2"},
      {{"error"}, "1", "1"},
      {{"install", "backend"}, "3", ""},
      {{"warning", "error"}, "1", "1"},
      {{"error", "zorb", "warning"}, "4", "2"},
      {{"Install", "ERROR", "-n", "installer", ""}, "1", ""},
  };
  for (const auto& c : cases) {
    ScopedRegistry registry;
    ErrorReport report;
    CommandLine command_line;
    command_line.words = c.words;
    apply_command_line(command_line, report);
    // The quotes make an empty word visible in a failure message.
    std::string words;
    for (const auto& w : c.words) words += "'" + w + "' ";
    EXPECT_EQ(report.content_type_id, c.content_type_id) << words;
    EXPECT_EQ(report.level_id, c.level_id) << words;
  }
}

TEST(ApplyCommandLine, OptionsBeforeWords) {
  ScopedRegistry registry;
  registry.set_config_string("PANEL_VERSION", "18.0.34");
  registry.product.write("version", "18.0.34 1800");
  {
    ErrorReport report;
    CommandLine command_line;
    command_line.version_override = "3.4";
    command_line.dry_run = true;
    apply_command_line(command_line, report);
    EXPECT_EQ(report.product_version, "3.4");
    EXPECT_EQ(report.product_build, "1800") << "the override leaves the discovered build";
    EXPECT_TRUE(report.dry_run);
  }
  {
    ErrorReport report;
    // A default CommandLine has no override, no dry run and no words, so the report keeps what its
    // constructor found.
    apply_command_line(CommandLine(), report);
    EXPECT_EQ(report.product_version, "18.0.34") << "an empty override keeps the discovery";
    EXPECT_FALSE(report.dry_run);
  }
}

}  // namespace
