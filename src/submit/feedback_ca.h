// The transport's trust callback, apart from transport.h so that libcurl's
// types stay inside the transport's own files and its test.
#ifndef GLITCHPOST_SUBMIT_FEEDBACK_CA_H_
#define GLITCHPOST_SUBMIT_FEEDBACK_CA_H_

#include <curl/curl.h>

// CURLOPT_SSL_CTX_FUNCTION callback: adds the feedback CA certificate to the
// connection's trust store.
CURLcode install_feedback_ca(CURL* handle, void* ssl_ctx, void* user);

#endif  // GLITCHPOST_SUBMIT_FEEDBACK_CA_H_
