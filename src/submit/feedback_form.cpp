#include "submit/feedback_form.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include <curl/curl.h>

#include "base/error_report.h"

namespace {

// Each libcurl call escapes one slice. Its output (at most three times the
// slice) stays in the cache for the copy out of it, and is far below the
// 24,000,000 bytes that curl_easy_escape refuses to produce.
constexpr std::size_t kEscapeSliceBytes = 64 << 10;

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

// One slice of at most kEscapeSliceBytes, escaped by libcurl. Escaping is
// byte by byte, so slices escaped one by one join into the same text as one
// call would give. Never called for an empty slice: libcurl takes a length
// of 0 to mean a NUL-terminated string.
std::unique_ptr<char, CurlFree> escape_slice(const char* bytes, std::size_t length) {
  std::unique_ptr<char, CurlFree> escaped(
      curl_easy_escape(nullptr, bytes, static_cast<int>(length)));
  if (!escaped) throw std::bad_alloc();
  return escaped;
}

void append_escaped(const std::string& value, std::string& out) {
  for (std::size_t at = 0; at < value.size(); at += kEscapeSliceBytes) {
    out += escape_slice(value.data() + at, std::min(kEscapeSliceBytes, value.size() - at)).get();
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
                                 ReportText content) {
  FeedbackForm form;
  std::string& text = form.fields;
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
  // The body's size is known before a byte of the content is escaped: the
  // request's head carries it.
  form.size = text.size();
  for (const std::string& piece : content.pieces) form.size += escaped_size(piece);
  form.content = std::move(content);
  return form;
}

std::string_view take_form_bytes(const FeedbackForm& form, FormCursor& cursor, std::size_t limit) {
  if (cursor.fields_at < form.fields.size()) {
    const std::size_t count = std::min(limit, form.fields.size() - cursor.fields_at);
    const std::string_view bytes(form.fields.data() + cursor.fields_at, count);
    cursor.fields_at += count;
    return bytes;
  }
  if (cursor.slice_at == cursor.slice_size) {
    const std::vector<std::string>& pieces = form.content.pieces;
    // Empty pieces, and the ends of pieces, give no slice.
    while (cursor.piece < pieces.size() && cursor.piece_at == pieces[cursor.piece].size()) {
      ++cursor.piece;
      cursor.piece_at = 0;
    }
    if (cursor.piece == pieces.size()) return {};
    const std::string& piece = pieces[cursor.piece];
    const std::size_t length = std::min(kEscapeSliceBytes, piece.size() - cursor.piece_at);
    cursor.slice = escape_slice(piece.data() + cursor.piece_at, length);
    cursor.piece_at += length;
    cursor.slice_size = std::char_traits<char>::length(cursor.slice.get());
    cursor.slice_at = 0;
  }
  const std::size_t count = std::min(limit, cursor.slice_size - cursor.slice_at);
  const std::string_view bytes(cursor.slice.get() + cursor.slice_at, count);
  cursor.slice_at += count;
  return bytes;
}
