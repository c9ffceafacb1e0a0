// The report text: every byte of standard input.
#ifndef GLITCHPOST_RUN_REPORT_TEXT_H_
#define GLITCHPOST_RUN_REPORT_TEXT_H_

#include <cstdio>
#include <string>

// Reads `in` to its end, in bulk, keeping every byte (NUL bytes included).
// A stream that is closed gives an empty text; any other read error throws
// std::runtime_error, since sending part of a report would lose the rest.
std::string read_stream_text(std::FILE* in);

// read_stream_text of standard input, in the platform's own mode (text mode
// on Windows, where the runtime turns CR LF into LF).
std::string read_report_text();

#endif  // GLITCHPOST_RUN_REPORT_TEXT_H_
