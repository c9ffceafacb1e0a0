// The submission of the run's report: throttle check, then dry run or send.
#ifndef GLITCHPOST_SUBMIT_SUBMIT_H_
#define GLITCHPOST_SUBMIT_SUBMIT_H_

#include "base/report_text.h"

struct ErrorReport;

// Throttle check, then the form printed (dry run) or sent. Returns the exit
// code: 1 throttled or not sent, 0 after a dry run or any HTTP answer.
// Takes the report text over: the form holds it until the run has printed
// or sent it.
int submit_report(const ErrorReport& report, ReportText content);

#endif  // GLITCHPOST_SUBMIT_SUBMIT_H_
