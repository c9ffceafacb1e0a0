// The report text: every byte of standard input, in the pieces it was read
// into.
#ifndef GLITCHPOST_BASE_REPORT_TEXT_H_
#define GLITCHPOST_BASE_REPORT_TEXT_H_

#include <string>
#include <vector>

// The text is the pieces joined, in order; a piece may be of any size, also
// empty. A report from a pipe, whose size is known only at its end, is read
// into pieces one after the other, so that its bytes are never moved into a
// larger buffer: a string that grows holds the text twice while it moves.
struct ReportText {
  std::vector<std::string> pieces;
};

#endif  // GLITCHPOST_BASE_REPORT_TEXT_H_
