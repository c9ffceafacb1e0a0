#include "submit/submit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/error_report.h"
#include "identity/os_info.h"
#include "identity/registry.h"
#include "submit/feedback_form.h"
#include "submit/throttle.h"
#include "submit/transport.h"

namespace {

// The dry run's one line. Its whole point is to reach the caller, so a line
// that cannot be written and flushed is a failed run, not a silent success.
// Prefix, form and line end go into standard output's own buffer
// and out at the flush: one write for a line that fits the buffer, without
// a copy of a form that can be hundreds of megabytes.
int print_request(const std::string& form) {
  static const char kPrefix[] = "Will send request: ";
  errno = 0;
  if (std::fputs(kPrefix, stdout) >= 0 &&
      std::fwrite(form.data(), 1, form.size(), stdout) == form.size() &&
      std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0) {
    return 0;
  }
  const int error = errno;
  std::cerr << "Unable to write the request to standard output: " << std::strerror(error)
            << std::endl;
  return 1;
}

}  // namespace

int submit_report(const ErrorReport& report, std::string content) {
  if (is_throttled(report)) {
    std::cerr << "Error reporting is temporarily disabled due to client-side throttling. Try again "
                 "later."
              << std::endl;
    return 1;
  }
  const std::string os_version = os_version_string();
  const std::string arch_id = native_arch_id();
  const std::string group_id = read_group_id();
  const FeedbackForm form = build_feedback_form(report, os_version, arch_id, group_id, content);
  // The form holds every byte of the report now. A large report's text
  // would otherwise stay beside it through the transfer, whose own buffers
  // (a 2 MiB upload buffer among them) come on top of both: given back here,
  // the run's peak is the form's construction, text and form at once.
  std::string().swap(content);
  if (report.dry_run) return print_request(form.text);
  return send_form(report, form.text);
}
