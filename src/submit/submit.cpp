#include "submit/submit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/error_report.h"
#include "identity/os_info.h"
#include "identity/registry.h"
#include "submit/feedback_form.h"
#include "submit/throttle.h"
#include "submit/transport.h"

namespace {

// The dry run's one line. Its whole point is to reach the caller, so a line
// that cannot be written and flushed is a failed run, not a silent success.
// The form is written as it is escaped, slice by slice, through standard
// output's own buffer: a large report is never held escaped as a whole.
int print_request(const FeedbackForm& form) {
  static const char kPrefix[] = "Will send request: ";
  errno = 0;
  bool written = std::fputs(kPrefix, stdout) >= 0;
  FormCursor cursor;
  while (written) {
    const std::string_view bytes = take_form_bytes(form, cursor, form.size);
    if (bytes.empty()) break;
    written = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  }
  if (written && std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0) return 0;
  const int error = errno;
  std::cerr << "Unable to write the request to standard output: " << std::strerror(error)
            << std::endl;
  return 1;
}

}  // namespace

int submit_report(const ErrorReport& report, ReportText content) {
  if (is_throttled(report)) {
    std::cerr << "Error reporting is temporarily disabled due to client-side throttling. Try again "
                 "later."
              << std::endl;
    return 1;
  }
  const std::string os_version = os_version_string();
  const std::string arch_id = native_arch_id();
  const std::string group_id = read_group_id();
  const FeedbackForm form =
      build_feedback_form(report, os_version, arch_id, group_id, std::move(content));
  if (report.dry_run) return print_request(form);
  return send_form(report, form);
}
