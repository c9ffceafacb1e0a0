#include "submit/feedback_form.h"

#include <algorithm>
#include <memory>
#include <new>

#include <curl/curl.h>

#include "base/error_report.h"

namespace {

// Each libcurl call escapes one slice. Its output (at most three times the
// slice) stays in the cache for the copy into the form, and is far below the
// 24,000,000 bytes that curl_easy_escape refuses to produce.
constexpr std::size_t kEscapeSliceBytes = 64 << 10;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

constexpr bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// What escaping adds to each byte: 0, or 2 for the "%XX" of a byte that
// libcurl escapes. A lookup instead of the comparisons keeps the size pass
// over a large report at a few instructions a byte.
struct EscapeGrowth {
  unsigned char extra[256];
};

constexpr EscapeGrowth make_escape_growth() {
  EscapeGrowth growth{};
  for (int c = 0; c < 256; ++c)
    growth.extra[c] = is_unreserved(static_cast<unsigned char>(c)) ? 0 : 2;
  return growth;
}

constexpr EscapeGrowth kEscapeGrowth = make_escape_growth();

std::size_t escaped_size(const std::string& value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t n = value.size();
  // Four sums, so that the additions do not wait on one another.
  std::size_t sum[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    sum[0] += kEscapeGrowth.extra[bytes[i]];
    sum[1] += kEscapeGrowth.extra[bytes[i + 1]];
    sum[2] += kEscapeGrowth.extra[bytes[i + 2]];
    sum[3] += kEscapeGrowth.extra[bytes[i + 3]];
  }
  for (; i < n; ++i) sum[0] += kEscapeGrowth.extra[bytes[i]];
  return n + sum[0] + sum[1] + sum[2] + sum[3];
}

// Escaping is byte by byte, so slices escaped one by one join into the same
// text as one call would give. An empty value makes no call: libcurl takes a
// length of 0 to mean a NUL-terminated string.
void append_escaped(const std::string& value, std::string& out) {
  for (std::size_t at = 0; at < value.size(); at += kEscapeSliceBytes) {
    const std::size_t length = std::min(kEscapeSliceBytes, value.size() - at);
    std::unique_ptr<char, CurlFree> escaped(
        curl_easy_escape(nullptr, value.data() + at, static_cast<int>(length)));
    if (!escaped) throw std::bad_alloc();
    out += escaped.get();
  }
}

}  // namespace

std::string escape_form_value(const std::string& value) {
  std::string escaped;
  escaped.reserve(escaped_size(value));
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
