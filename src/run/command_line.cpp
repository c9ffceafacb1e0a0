/*
 * Splits the arguments into options and positional words, and writes them into a report in a
 * separate step. Parsing touches no report, so the caller can build one in between. Words are
 * applied after the options and in order, so the last word for a field wins.
 */
#include "run/command_line.h"

#include <getopt.h>

#include <iostream>

#include "base/error_report.h"

namespace {

// Sets the field a positional word names; unknown words change nothing.
void apply_positional_word(const std::string& word, ErrorReport& report) {
  // The pointer to member lets one loop serve both fields: "warning" stores "2" in level_id.
  struct Word {
    const char* text;
    std::string ErrorReport::*field;
    const char* value;
  };
  static const Word kWords[] = {
      {"install", &ErrorReport::content_type_id, "2"},
      {"backend", &ErrorReport::content_type_id, "3"},
      {"zorb", &ErrorReport::content_type_id, "4"},
      {"javascript", &ErrorReport::content_type_id, "5"},
      {"warning", &ErrorReport::level_id, "2"},
      {"error", &ErrorReport::level_id, "1"},
  };
  for (const Word& w : kWords) {
    if (word == w.text) {
      report.*w.field = w.value;
      return;
    }
  }
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv) {
  static const struct option kLongOptions[] = {
      {"version", required_argument, nullptr, 'v'},
      {"dry-run", no_argument, nullptr, 'n'},
      {nullptr, 0, nullptr, 0},
  };
  CommandLine command_line;
  int index = 0;
  // getopt_long keeps its place in the global optind, so a second parse in the same process needs
  // it reset first.
  for (int option; (option = getopt_long(argc, argv, "v:n", kLongOptions, &index)) != -1;) {
    switch (option) {
      case 'v':
        command_line.version_override = optarg;
        break;
      case 'n':
        command_line.dry_run = true;
        break;
      // A -v without its value ends here too, as the option string does not begin with a colon.
      case '?':
        std::cerr << "Unknown option" << std::endl;
        break;
      default:
        break;
    }
  }
  // Where getopt_long permutes, "install -n error" becomes "-n install error" with optind at 2,
  // and both words are collected.
  for (int i = optind; i < argc; ++i) command_line.words.push_back(argv[i]);
  return command_line;
}

void apply_command_line(const CommandLine& command_line, ErrorReport& report) {
  if (command_line.dry_run) report.dry_run = true;
  if (!command_line.version_override.empty()) {
    report.product_version = command_line.version_override;
  }
  for (const std::string& word : command_line.words) apply_positional_word(word, report);
}
