// The report as an application/x-www-form-urlencoded body.
#ifndef GLITCHPOST_SUBMIT_FEEDBACK_FORM_H_
#define GLITCHPOST_SUBMIT_FEEDBACK_FORM_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/report_text.h"

struct ErrorReport;

// The request body: key=value pairs joined by "&", values escaped. It is
// held in two parts, the short pairs escaped and the report text as read:
// the text is escaped only as the body is written or sent (FormCursor), so
// that a large report is never held a second time, escaped.
struct FeedbackForm {
  std::string fields;    // every pair before the text's, escaped, then "content="
  ReportText content;    // the report text, unescaped
  std::size_t size = 0;  // of the whole body: fields and the escaped content
};

// Every byte that is not an RFC 3986 unreserved character becomes %XX
// (upper-case hex); a space is %20. Values of any size are escaped, also
// those whose escaped form is past what one libcurl call may produce.
// Throws std::bad_alloc when libcurl gives no result.
std::string escape_form_value(const std::string& value);

// The form for the report and the values that submission obtains from the
// machine, in the fixed order of the protocol. Takes the text over.
FeedbackForm build_feedback_form(const ErrorReport& report, const std::string& os_version,
                                 const std::string& arch_id, const std::string& group_id,
                                 ReportText content);

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// How far a writer of the body has come: a fresh cursor stands at its first
// byte, and assigning a fresh one goes back there.
struct FormCursor {
  std::size_t fields_at = 0;              // bytes of `fields` taken
  std::size_t piece = 0;                  // the content piece whose bytes are escaped next
  std::size_t piece_at = 0;               // and its first byte not yet escaped
  std::unique_ptr<char, CurlFree> slice;  // the escaped slice being taken
  std::size_t slice_size = 0;
  std::size_t slice_at = 0;
};

// The body's next bytes after `cursor`, at most `limit` (1 or more) of them, and the
// cursor moved past them: empty only at the body's end. The bytes stay valid
// until the next call with this cursor. The content is escaped here, slice by
// slice as escape_form_value does it. Throws std::bad_alloc when libcurl
// gives no result.
std::string_view take_form_bytes(const FeedbackForm& form, FormCursor& cursor, std::size_t limit);

#endif  // GLITCHPOST_SUBMIT_FEEDBACK_FORM_H_
