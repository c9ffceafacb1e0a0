// Options and positional words of the command line.
#ifndef GLITCHPOST_RUN_COMMAND_LINE_H_
#define GLITCHPOST_RUN_COMMAND_LINE_H_

#include <string>
#include <vector>

struct ErrorReport;

struct CommandLine {
  std::string version_override;  // empty: keep the discovered version
  bool dry_run = false;
  std::vector<std::string> words;  // positional words, in order
};

// Runs getopt_long over the arguments (which it may permute). A rejected
// option is reported after getopt_long's own diagnostic and skipped.
CommandLine parse_command_line(int argc, char** argv);

// Applies the options, then the positional words, to the record.
void apply_command_line(const CommandLine& command_line, ErrorReport& report);

#endif  // GLITCHPOST_RUN_COMMAND_LINE_H_
