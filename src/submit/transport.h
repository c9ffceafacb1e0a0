// The one HTTPS exchange of a run, trusting only the compiled-in CA.
#ifndef GLITCHPOST_SUBMIT_TRANSPORT_H_
#define GLITCHPOST_SUBMIT_TRANSPORT_H_

#include <string>

struct ErrorReport;

// Posts `body` to the feedback URL and prints the outcome line. Returns 0
// after any HTTP answer, 1 when none was obtained. A 429 answer renews the
// throttle lock first; an error from that renewal propagates. An answer whose
// status libcurl cannot report counts as status 0.
int send_form(const ErrorReport& report, const std::string& body);

#endif  // GLITCHPOST_SUBMIT_TRANSPORT_H_
