// The report text: every byte of standard input.
#ifndef GLITCHPOST_RUN_REPORT_TEXT_H_
#define GLITCHPOST_RUN_REPORT_TEXT_H_

#include <cstddef>

#include "base/report_text.h"

// Turns each CR LF pair in text[begin, end) into LF, in place, and returns
// the new end. text[0, begin) is converted already, so a CR that ends it
// pairs with an LF at `begin` (a pair split between two reads). Any other
// CR stays.
std::size_t cr_lf_to_lf(char* text, std::size_t begin, std::size_t end);

// Reads the descriptor `fd` to its end, in bulk, keeping every byte (NUL
// bytes included), with cr_lf_to_lf applied when `cr_lf` is set, also to a
// pair split between two pieces. A regular file is read into one piece of
// its size; anything else into pieces of at most 1 MiB. A non-blocking
// descriptor is waited for. A read error throws std::runtime_error, since
// sending part of a report would lose the rest.
ReportText read_descriptor_text(int fd, bool cr_lf);

// read_descriptor_text of standard input, read in binary mode. Where the
// runtime has a text mode (Windows), its CR LF to LF conversion is done here
// and nothing else of it: a Ctrl-Z byte is text like any other.
ReportText read_report_text();

#endif  // GLITCHPOST_RUN_REPORT_TEXT_H_
