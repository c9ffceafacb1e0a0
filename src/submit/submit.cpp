#include "submit/submit.h"

#include <iostream>

#include "identity/os_info.h"
#include "identity/registry.h"
#include "run/error_report.h"
#include "submit/feedback_form.h"
#include "submit/throttle.h"
#include "submit/transport.h"

int submit_report(const ErrorReport& report, const std::string& content) {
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
  if (report.dry_run) {
    std::cout << "Will send request: " << form.text << std::endl;
    return 0;
  }
  return send_form(report, form.text);
}
