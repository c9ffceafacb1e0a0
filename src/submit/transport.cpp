#include "submit/transport.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <io.h>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/error_report.h"
#include "submit/feedback_ca.h"
#include "submit/feedback_settings.h"
#include "submit/throttle.h"

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kTotalTimeoutSeconds = 60;
// CURLOPT_POSTFIELDSIZE takes a long, which is 32 bits on Windows.
constexpr std::size_t kLargeBodyBytes = std::size_t{1} << 31;
// libcurl's largest upload buffer (its default is 64 KiB). Wine 8.0 polls a
// socket for room again only after a send failed with EWOULDBLOCK, and
// libcurl's zero-length send that is meant to re-arm FD_WRITE succeeds: after
// a burst of small sends that all fitted, libcurl's wait sleeps to its 1 s
// cap, and a large upload under Wine pauses again and again, up to the total
// time-out. A burst of 2 MiB sends usually fills the socket and ends in such
// a failed send. On Windows only the size of the sends changes.
constexpr long kUploadBufferBytes = 2L << 20;

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// Standard output in binary mode while it is in use: the response body must
// reach the caller byte for byte, where the runtime's text mode (Windows)
// would turn each LF into CR LF. The program's own lines are written in the
// stream's own mode before and after, so they keep the platform's line end;
// flushing at each switch keeps the order of everything written.
struct BinaryStandardOutput {
  BinaryStandardOutput() {
    std::fflush(stdout);
    if (fd >= 0) previous = _setmode(fd, _O_BINARY);
  }
  ~BinaryStandardOutput() {
    std::fflush(stdout);
    if (previous != -1) _setmode(fd, previous);
  }
  BinaryStandardOutput(const BinaryStandardOutput&) = delete;
  BinaryStandardOutput& operator=(const BinaryStandardOutput&) = delete;

  // A stream without a descriptor (a process started without standard
  // output, with Microsoft's newer runtime) has a negative one, which
  // _setmode must never see: its invalid-parameter handler ends the process.
  const int fd = _fileno(stdout);
  int previous = -1;
};

// The service has the report once it answers; the answer decides the
// outcome, so the body is taken in full even when standard output cannot
// take it (full, closed, a broken console). Failing the transfer here would
// make a delivered report look failed and invite the caller to send it again.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* /*user*/) {
  std::fwrite(data, size, count, stdout);
  return size * count;
}

// Every option and every answer the transfer depends on: one that libcurl
// refused would leave the transfer doing something else than this file says
// (no time-out, another trust store, no body), so it ends the run as an
// unexpected error instead of being sent anyway.
void check(CURLcode result, const char* what) {
  if (result != CURLE_OK) {
    throw std::runtime_error(std::string("libcurl refused ") + what + ": " +
                             curl_easy_strerror(result));
  }
}

template <typename Value>
void set_option(CURL* handle, CURLoption option, const char* name, Value value) {
  check(curl_easy_setopt(handle, option, value), name);
}

}  // namespace

CURLcode install_feedback_ca(CURL* /*handle*/, void* ssl_ctx, void* /*user*/) {
  // The built-in text holds one certificate, or several while the service
  // moves to a new CA (the current one and the next): each is an anchor.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(kFeedbackCaCertificate, -1));
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (bool first = true;; first = false) {
    // The read after the last certificate fails by design; its error must
    // not stay in the thread's queue, where libcurl would find it later.
    ERR_set_mark();
    std::unique_ptr<X509, X509Free> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) {
      if (!first && ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
        ERR_pop_to_mark();
        return CURLE_OK;
      }
      ERR_clear_last_mark();
      std::cerr << "PEM_read_bio_X509 failed" << std::endl;
      return CURLE_FAILED_INIT;
    }
    ERR_clear_last_mark();
    if (X509_STORE_add_cert(store, certificate.get()) == 0) {
      std::cerr << "X509_STORE_add_cert failed" << std::endl;
      return CURLE_FAILED_INIT;
    }
  }
}

int send_form(const ErrorReport& report, const std::string& body) {
  // Declared first so that it outlives the handle that writes into it.
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) {
    std::cerr << "Unable to initialize CURL." << std::endl;
    return 1;
  }
  CURL* handle = curl.get();
  set_option(handle, CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", error);
  // The one refusal that is expected: a feedback URL that this libcurl cannot
  // use is a failed send, reported as libcurl words it.
  CURLcode result = curl_easy_setopt(handle, CURLOPT_URL, kFeedbackUrl);
  if (result != CURLE_OK) {
    std::cerr << "Curl failed: " << curl_easy_strerror(result) << std::endl;
    return 1;
  }
  set_option(handle, CURLOPT_POST, "CURLOPT_POST", 1L);
  set_option(handle, CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", body.data());
  if (body.size() < kLargeBodyBytes) {
    set_option(handle, CURLOPT_POSTFIELDSIZE, "CURLOPT_POSTFIELDSIZE",
               static_cast<long>(body.size()));
  } else {
    set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
               static_cast<curl_off_t>(body.size()));
  }
  set_option(handle, CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
  set_option(handle, CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
  set_option(handle, CURLOPT_SSL_CTX_FUNCTION, "CURLOPT_SSL_CTX_FUNCTION", install_feedback_ca);
  // A libcurl built with a default CA bundle or directory loads it into the
  // same store after the callback; the feedback CA must be the only anchor.
  set_option(handle, CURLOPT_CAINFO, "CURLOPT_CAINFO", static_cast<const char*>(nullptr));
  set_option(handle, CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<const char*>(nullptr));
  set_option(handle, CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", kConnectTimeoutSeconds);
  set_option(handle, CURLOPT_TIMEOUT, "CURLOPT_TIMEOUT", kTotalTimeoutSeconds);
  set_option(handle, CURLOPT_UPLOAD_BUFFERSIZE, "CURLOPT_UPLOAD_BUFFERSIZE", kUploadBufferBytes);
  set_option(handle, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", write_body);

  {
    const BinaryStandardOutput binary;
    result = curl_easy_perform(handle);
  }
  if (result != CURLE_OK) {
    std::cerr << "Curl failed: " << curl_easy_strerror(result) << ": " << error << std::endl;
    return 1;
  }
  // The exchange is over and the service has the report: a status that
  // cannot be read leaves 0, which the status line shows, and the run ends
  // as after any other answer.
  long status = 0;
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  if (status == 200) {
    std::cout << "Error report was sent successfully" << std::endl;
  } else {
    if (status == 429) renew_throttle_lock(report);
    std::cerr << "Error occured while sending feedback. HTTP code returned: " << status
              << std::endl;
  }
  return 0;
}
