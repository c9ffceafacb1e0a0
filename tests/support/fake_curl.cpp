// Defines the easy-interface calls the transport makes, so that linking this
// file ahead of libcurl replaces them; curl_easy_escape and
// curl_easy_strerror stay libcurl's own.
#include "support/fake_curl.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

FakeTransfer fake_transfer;

// libcurl's own prototypes put an enum before the "...": both enums are int
// wide, so va_start finds the arguments as libcurl's own definitions do.
#pragma GCC diagnostic ignored "-Wvarargs"

namespace {

struct FakeHandle {
  char* error_buffer = nullptr;
  curl_write_callback write = nullptr;
  curl_read_callback read = nullptr;
  void* read_data = nullptr;
  curl_seek_callback seek = nullptr;
  void* seek_data = nullptr;
};

FakeHandle handle_state;

// The body through the read function, as libcurl pulls it: reads of the rooms
// the harness chose into a buffer of the program's upload size, until a read
// gives nothing; once, after `rewind_after` bytes, back to the start through
// the seek function, which libcurl requires then. A body that runs far past
// its announced size is cut there. Returns what perform then returns.
CURLcode pull_body() {
  std::string buffer(static_cast<std::size_t>(fake_transfer.upload_buffer), '\0');
  const std::size_t cap = static_cast<std::size_t>(
      fake_transfer.post_size < 0 ? 0 : fake_transfer.post_size + fake_transfer.upload_buffer);
  bool rewound = false;
  for (std::size_t turn = 0;; ++turn) {
    const std::vector<std::size_t>& sizes = fake_transfer.read_sizes;
    std::size_t room = sizes.empty() ? buffer.size() : sizes[turn % sizes.size()];
    if (room == 0 || room > buffer.size()) room = buffer.size();
    const std::size_t n = handle_state.read(&buffer[0], 1, room, handle_state.read_data);
    if (n == CURL_READFUNC_ABORT) return CURLE_ABORTED_BY_CALLBACK;
    if (n > room) return CURLE_READ_ERROR;  // libcurl: "read function returned funny value"
    if (n == 0) return CURLE_OK;
    fake_transfer.posted.append(buffer, 0, n);
    if (fake_transfer.posted.size() > cap) return CURLE_OK;
    if (!rewound && fake_transfer.rewind_after >= 0 &&
        fake_transfer.posted.size() >= static_cast<std::size_t>(fake_transfer.rewind_after)) {
      rewound = true;
      if (handle_state.seek == nullptr ||
          handle_state.seek(handle_state.seek_data, 0, SEEK_SET) != CURL_SEEKFUNC_OK) {
        return CURLE_SEND_FAIL_REWIND;
      }
      ++fake_transfer.rewinds;
      fake_transfer.posted.clear();
    }
  }
}

}  // namespace

extern "C" {

CURL* curl_easy_init() {
  ++fake_transfer.inits;
  if (fake_transfer.init_fails) return nullptr;
  handle_state = FakeHandle();
  return reinterpret_cast<CURL*>(&handle_state);
}

void curl_easy_cleanup(CURL* /*handle*/) { ++fake_transfer.cleanups; }

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (handle != reinterpret_cast<CURL*>(&handle_state)) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode result = CURLE_OK;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    const long value = va_arg(arguments, long);
    if (option == CURLOPT_POST) fake_transfer.post = value;
    if (option == CURLOPT_UPLOAD_BUFFERSIZE) {
      // libcurl 7.88.1 caps the size to its smallest and largest upload buffer.
      fake_transfer.upload_buffer =
          std::min(std::max(value, kSmallestUploadBuffer), kLargestUploadBuffer);
    }
    if (option == CURLOPT_SSL_VERIFYPEER) fake_transfer.verify_peer = value;
    if (option == CURLOPT_SSL_VERIFYHOST) fake_transfer.verify_host = value;
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    void* value = va_arg(arguments, void*);
    const char* text = static_cast<const char*>(value);
    if (option == CURLOPT_ERRORBUFFER) handle_state.error_buffer = static_cast<char*>(value);
    if (option == CURLOPT_URL) {
      fake_transfer.url = text != nullptr ? text : "";
      result = fake_transfer.url_result;
    }
    if (option == CURLOPT_READDATA) handle_state.read_data = value;
    if (option == CURLOPT_SEEKDATA) handle_state.seek_data = value;
    if (option == CURLOPT_CAINFO)
      (text ? fake_transfer.ca_info_set : fake_transfer.ca_info_cleared) = true;
    if (option == CURLOPT_CAPATH)
      (text ? fake_transfer.ca_path_set : fake_transfer.ca_path_cleared) = true;
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Every function pointer has the same size and passing convention.
    void (*function)() = va_arg(arguments, void (*)());
    if (option == CURLOPT_WRITEFUNCTION) {
      handle_state.write = reinterpret_cast<curl_write_callback>(function);
      fake_transfer.write_function_set = function != nullptr;
    }
    if (option == CURLOPT_SSL_CTX_FUNCTION)
      fake_transfer.ssl_ctx_function_set = function != nullptr;
    if (option == CURLOPT_READFUNCTION)
      handle_state.read = reinterpret_cast<curl_read_callback>(function);
    if (option == CURLOPT_SEEKFUNCTION)
      handle_state.seek = reinterpret_cast<curl_seek_callback>(function);
  } else {
    const curl_off_t value = va_arg(arguments, curl_off_t);
    if (option == CURLOPT_POSTFIELDSIZE_LARGE) fake_transfer.post_size = value;
  }
  va_end(arguments);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  if (handle != reinterpret_cast<CURL*>(&handle_state)) return CURLE_BAD_FUNCTION_ARGUMENT;
  ++fake_transfer.performs;
  if (handle_state.read != nullptr) {
    const CURLcode pulled = pull_body();
    if (pulled != CURLE_OK) {
      if (handle_state.error_buffer != nullptr) {
        std::strncpy(handle_state.error_buffer, "the fake transfer could not pull the body",
                     CURL_ERROR_SIZE - 1);
      }
      return pulled;
    }
  }
  for (std::string& chunk : fake_transfer.chunks) {
    if (handle_state.write == nullptr) break;
    // libcurl hands over a writable buffer of at least one byte.
    std::string data = chunk;
    data.push_back('\0');
    fake_transfer.write_results.push_back(handle_state.write(&data[0], 1, chunk.size(), nullptr));
  }
  if (fake_transfer.perform_result != CURLE_OK && handle_state.error_buffer != nullptr) {
    std::strncpy(handle_state.error_buffer, fake_transfer.detail.c_str(), CURL_ERROR_SIZE - 1);
    handle_state.error_buffer[CURL_ERROR_SIZE - 1] = '\0';
  }
  return fake_transfer.perform_result;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (handle != reinterpret_cast<CURL*>(&handle_state)) return CURLE_BAD_FUNCTION_ARGUMENT;
  if (info != CURLINFO_RESPONSE_CODE) return CURLE_UNKNOWN_OPTION;
  va_list arguments;
  va_start(arguments, info);
  long* status = va_arg(arguments, long*);
  va_end(arguments);
  *status = fake_transfer.status;
  return CURLE_OK;
}

}  // extern "C"
