// A stand-in for libcurl's easy interface, for a harness that runs the whole
// program without a network: it records what the program asked for and
// answers as the harness told it to.
#ifndef GLITCHPOST_TESTS_SUPPORT_FAKE_CURL_H_
#define GLITCHPOST_TESTS_SUPPORT_FAKE_CURL_H_

#include <string>
#include <vector>

#include <curl/curl.h>

// libcurl 7.88.1's bounds for CURLOPT_UPLOAD_BUFFERSIZE (UPLOADBUFFER_MIN and
// UPLOADBUFFER_MAX), to which it caps what it is given.
constexpr long kSmallestUploadBuffer = 16L << 10;
constexpr long kLargestUploadBuffer = 2L << 20;

struct FakeTransfer {
  // The answer.
  bool init_fails = false;
  CURLcode url_result = CURLE_OK;      // what setting CURLOPT_URL gives
  CURLcode perform_result = CURLE_OK;  // what curl_easy_perform gives
  std::string detail;                  // put in the error buffer on a failed perform
  long status = 200;
  std::vector<std::string> chunks;  // handed to the write function one by one
  // How the body is pulled through a read function: the room of each read, in
  // turn and then again from the first (each at least 1, at most the upload
  // buffer the program asked for; none: the whole buffer every time), and
  // after how many bytes the transfer goes back to the body's start once, as
  // libcurl does before it sends a request again (-1: never).
  std::vector<std::size_t> read_sizes;
  long long rewind_after = -1;

  // What the program did.
  int inits = 0;
  int performs = 0;
  int cleanups = 0;
  std::string url;
  // The body of the request: what the read function gave from its start
  // (the last one, after a rewind) until it gave nothing more.
  std::string posted;
  long long post_size = -1;  // CURLOPT_POSTFIELDSIZE_LARGE: the size the head announces
  int rewinds = 0;           // calls of the seek function that went back to the start
  long post = 0;
  long upload_buffer = 64 << 10;  // CURLOPT_UPLOAD_BUFFERSIZE as libcurl keeps it; its default
  long verify_peer = -1;
  long verify_host = -1;
  bool ca_info_set = false;  // to anything but NULL
  bool ca_path_set = false;
  bool ca_info_cleared = false;  // to NULL
  bool ca_path_cleared = false;
  bool ssl_ctx_function_set = false;
  bool write_function_set = false;
  std::vector<std::size_t> write_results;  // what the write function returned
};

// The one transfer the next run sees; reset it before each run.
extern FakeTransfer fake_transfer;

#endif  // GLITCHPOST_TESTS_SUPPORT_FAKE_CURL_H_
