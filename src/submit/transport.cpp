#include "submit/transport.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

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
#include "submit/feedback_form.h"
#include "submit/feedback_settings.h"
#include "submit/throttle.h"

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kTotalTimeoutSeconds = 60;
// libcurl's largest upload buffer (its default is 64 KiB). Wine 8.0 polls a
// socket for room again only after a send failed with EWOULDBLOCK, and
// libcurl's zero-length send that is meant to re-arm FD_WRITE succeeds: after
// a burst whose sends all fitted, libcurl's wait may sleep to its 1 s cap.
// One burst per buffer, so fewer, larger bursts pause less often (figures in
// the README). On Windows only the size of the sends changes.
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

// The body as libcurl pulls it: the form, how far the transfer has taken
// it, and an error raised while escaping, which must not unwind through
// libcurl's frames.
struct BodySource {
  const FeedbackForm& form;
  FormCursor cursor;
  std::exception_ptr error;
};

// Fills libcurl's upload buffer (2 MiB) with the next bytes of the body, so
// that a large body goes out in as few sends as it did from one string.
std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  BodySource& source = *static_cast<BodySource*>(user);
  const std::size_t room = size * count;
  std::size_t filled = 0;
  try {
    while (filled < room) {
      const std::string_view bytes = take_form_bytes(source.form, source.cursor, room - filled);
      if (bytes.empty()) break;
      std::memcpy(buffer + filled, bytes.data(), bytes.size());
      filled += bytes.size();
    }
  } catch (...) {
    source.error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
  return filled;
}

// libcurl goes back to the body's first byte when it must send the request
// again after part of the body went out (a connection that died, a
// multi-pass authentication). Any other position would be a resumed upload,
// which this transfer never asks for; libcurl would then read up to it.
int seek_body(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<BodySource*>(user)->cursor = FormCursor();
  return CURL_SEEKFUNC_OK;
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

int send_form(const ErrorReport& report, const FeedbackForm& form) {
  // Declared first so that they outlive the handle that uses them.
  char error[CURL_ERROR_SIZE] = {};
  BodySource body{form, FormCursor(), nullptr};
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
  // The body is escaped as libcurl asks for it, never held escaped as a
  // whole; its size is known beforehand, so the request's head carries the
  // same Content-Length (and, where libcurl adds it, the same Expect) as a
  // body handed over as one string. A long is 32 bits on Windows: the size
  // goes as a curl_off_t.
  set_option(handle, CURLOPT_READFUNCTION, "CURLOPT_READFUNCTION", read_body);
  set_option(handle, CURLOPT_READDATA, "CURLOPT_READDATA", &body);
  set_option(handle, CURLOPT_SEEKFUNCTION, "CURLOPT_SEEKFUNCTION", seek_body);
  set_option(handle, CURLOPT_SEEKDATA, "CURLOPT_SEEKDATA", &body);
  set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
             static_cast<curl_off_t>(form.size));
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
  if (body.error) std::rethrow_exception(body.error);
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
