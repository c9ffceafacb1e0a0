// The one HTTPS exchange of a run, trusting only the compiled-in CA.
#ifndef GLITCHPOST_SUBMIT_TRANSPORT_H_
#define GLITCHPOST_SUBMIT_TRANSPORT_H_

#include <string>

#include <curl/curl.h>

struct ErrorReport;

// Posts `body` to the feedback URL and prints the outcome line. Returns 0
// after any HTTP answer, 1 when none was obtained. A 429 answer renews the
// throttle lock first; an error from that renewal propagates.
int send_form(const ErrorReport& report, const std::string& body);

// CURLOPT_SSL_CTX_FUNCTION callback: adds the feedback CA certificate to the
// connection's trust store.
CURLcode install_feedback_ca(CURL* handle, void* ssl_ctx, void* user);

#endif  // GLITCHPOST_SUBMIT_TRANSPORT_H_
