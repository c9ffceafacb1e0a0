#include "submit/feedback_form.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <new>

#include <curl/curl.h>

#include "identity/os_info.h"
#include "identity/registry.h"
#include "run/error_report.h"
#include "submit/throttle.h"
#include "submit/transport.h"

namespace {

// curl_easy_escape refuses output of 24,000,000 bytes or more; a slice of
// this size stays below that even when every byte needs escaping.
constexpr std::size_t kEscapeSliceBytes = 4 << 20;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::size_t escaped_size(const std::string& value) {
  std::size_t size = 0;
  for (unsigned char c : value) size += is_unreserved(c) ? 1 : 3;
  return size;
}

}  // namespace

void append_escaped(const std::string& value, std::string& out) {
  // Escaping is byte by byte, so slices escaped one by one join into the
  // same text as one call would give.
  for (std::size_t at = 0; at < value.size(); at += kEscapeSliceBytes) {
    const std::size_t length = std::min(kEscapeSliceBytes, value.size() - at);
    std::unique_ptr<char, CurlFree> escaped(
        curl_easy_escape(nullptr, value.data() + at, static_cast<int>(length)));
    if (!escaped) throw std::bad_alloc();
    out += escaped.get();
  }
}

std::string escape_form_value(const std::string& value) {
  std::string escaped;
  append_escaped(value, escaped);
  return escaped;
}

FeedbackForm build_feedback_form(const ErrorReport& report, const std::string& os_version,
                                 const std::string& arch_id, const std::string& group_id,
                                 const std::string& content) {
  FeedbackForm form;
  std::string& text = form.text;
  // The report text dominates; size the body once instead of regrowing it.
  text.reserve(512 + escaped_size(report.product_version) + escaped_size(report.product_build) +
               escaped_size(report.product_revision) + escaped_size(report.microupdate_version) +
               escaped_size(report.product_branch) + escaped_size(os_version) +
               escaped_size(group_id) + escaped_size(content));
  const auto pair = [&text](const char* key, const std::string& value) {
    text += key;
    text += '=';
    append_escaped(value, text);
    text += '&';
  };
  text += "protocol_version=1&";
  pair("product_id", "1");
  pair("product_version", report.product_version);
  pair("product_build", report.product_build);
  pair("product_revision", report.product_revision);
  pair("microupdate_version", report.microupdate_version);
  if (!report.product_branch.empty()) pair("product_branch", report.product_branch);
  text += "platform_id=2&";
  pair("os_version", os_version);
  text += "platform_arch_id=" + arch_id + "&";
  pair("content_type_id", report.content_type_id);
  if (!report.level_id.empty()) pair("level_id", report.level_id);
  if (!group_id.empty()) pair("group_id", group_id);
  text += "content=";
  append_escaped(content, text);
  return form;
}
