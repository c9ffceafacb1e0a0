// The submission of the run's report: throttle check, then dry run or send.
#ifndef GLITCHPOST_SUBMIT_SUBMIT_H_
#define GLITCHPOST_SUBMIT_SUBMIT_H_

#include <string>

struct ErrorReport;

// Throttle check, then the form printed (dry run) or sent. Returns the exit
// code: 1 throttled or not sent, 0 after a dry run or any HTTP answer.
// Takes the report text over: it is given back once the form holds it.
int submit_report(const ErrorReport& report, std::string content);

#endif  // GLITCHPOST_SUBMIT_SUBMIT_H_
