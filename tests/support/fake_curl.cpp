// Defines the easy-interface calls the transport makes, so that linking this
// file ahead of libcurl replaces them; curl_easy_escape and
// curl_easy_strerror stay libcurl's own.
#include "support/fake_curl.h"

#include <cstdarg>
#include <cstring>

FakeTransfer fake_transfer;

// libcurl's own prototypes put an enum before the "...": both enums are int
// wide, so va_start finds the arguments as libcurl's own definitions do.
#pragma GCC diagnostic ignored "-Wvarargs"

namespace {

struct FakeHandle {
  char* error_buffer = nullptr;
  const char* post_fields = nullptr;
  curl_off_t post_size = -1;
  curl_write_callback write = nullptr;
};

FakeHandle handle_state;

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
    if (option == CURLOPT_POSTFIELDSIZE) handle_state.post_size = value;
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
    if (option == CURLOPT_POSTFIELDS) handle_state.post_fields = text;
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
  } else {
    const curl_off_t value = va_arg(arguments, curl_off_t);
    if (option == CURLOPT_POSTFIELDSIZE_LARGE) handle_state.post_size = value;
  }
  va_end(arguments);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  if (handle != reinterpret_cast<CURL*>(&handle_state)) return CURLE_BAD_FUNCTION_ARGUMENT;
  ++fake_transfer.performs;
  if (handle_state.post_fields != nullptr) {
    // A size of -1 means a NUL-terminated body, as libcurl reads it.
    const std::size_t size = handle_state.post_size < 0
                                 ? std::strlen(handle_state.post_fields)
                                 : static_cast<std::size_t>(handle_state.post_size);
    fake_transfer.posted.assign(handle_state.post_fields, size);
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
