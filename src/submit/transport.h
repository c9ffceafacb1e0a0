// The one HTTPS exchange of a run, trusting only the compiled-in CA.
#ifndef GLITCHPOST_SUBMIT_TRANSPORT_H_
#define GLITCHPOST_SUBMIT_TRANSPORT_H_

struct ErrorReport;
struct FeedbackForm;

// Posts the form to the feedback URL and prints the outcome line. Returns 0
// after any HTTP answer, 1 when none was obtained. A 429 answer renews the
// throttle lock first; an error from that renewal propagates. An answer whose
// status libcurl cannot report counts as status 0. The body is escaped as
// libcurl asks for it; an error while escaping (std::bad_alloc) ends the
// transfer and propagates.
int send_form(const ErrorReport& report, const FeedbackForm& form);

#endif  // GLITCHPOST_SUBMIT_TRANSPORT_H_
