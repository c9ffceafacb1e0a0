// The report as an application/x-www-form-urlencoded body.
#ifndef GLITCHPOST_SUBMIT_FEEDBACK_FORM_H_
#define GLITCHPOST_SUBMIT_FEEDBACK_FORM_H_

#include <string>

struct ErrorReport;

// The request body: key=value pairs joined by "&", values escaped.
struct FeedbackForm {
  std::string text;
};

// Every byte that is not an RFC 3986 unreserved character becomes %XX
// (upper-case hex); a space is %20. Values of any size are escaped, also
// those whose escaped form is past what one libcurl call may produce.
// Throws std::bad_alloc when libcurl gives no result.
std::string escape_form_value(const std::string& value);

// The form for the report and the values that submission obtains from the
// machine, in the fixed order of the protocol.
FeedbackForm build_feedback_form(const ErrorReport& report, const std::string& os_version,
                                 const std::string& arch_id, const std::string& group_id,
                                 const std::string& content);

#endif  // GLITCHPOST_SUBMIT_FEEDBACK_FORM_H_
