// The form must carry every byte of every value: decoding the body gives back
// exactly the values put in, in the fixed order, for any bytes at all.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/error_report.h"
#include "submit/feedback_form.h"
#include "support/temp_tree.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not what the form writes
}

// The bytes that stay as they are, written out rather than computed: the
// check must not share the encoder's own rule.
bool is_unreserved(unsigned char c) {
  static const std::string kUnreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  return c != '\0' && kUnreserved.find(static_cast<char>(c)) != std::string::npos;
}

std::string decode(const std::string& escaped) {
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c != '%') {
      if (!is_unreserved(c)) std::abort();
      out += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= escaped.size()) std::abort();
    const int hi = hex_digit(escaped[i + 1]), lo = hex_digit(escaped[i + 2]);
    if (hi < 0 || lo < 0) std::abort();
    const char byte = static_cast<char>(hi * 16 + lo);
    if (is_unreserved(static_cast<unsigned char>(byte))) std::abort();  // escaped needlessly
    out += byte;
    i += 2;
  }
  return out;
}

// Removed with its trees when the fuzzer exits.
std::unique_ptr<ScopedRegistry> registry;
std::unique_ptr<ErrorReport> report;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  registry = std::make_unique<ScopedRegistry>();  // nothing of the machine is discovered
  report = std::make_unique<ErrorReport>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  report->product_version = input.ConsumeRandomLengthString(64);
  report->product_build = input.ConsumeRandomLengthString(64);
  report->product_revision = input.ConsumeRandomLengthString(64);
  report->microupdate_version = input.ConsumeRandomLengthString(64);
  report->product_branch = input.ConsumeRandomLengthString(64);
  report->content_type_id = input.ConsumeRandomLengthString(4);
  report->level_id = input.ConsumeRandomLengthString(4);
  const std::string os_version = input.ConsumeRandomLengthString(64);
  const std::string group_id = input.ConsumeRandomLengthString(64);
  const std::string arch_id = input.ConsumeBool() ? "2" : "1";
  const std::string content = input.ConsumeRemainingBytesAsString();

  std::vector<std::pair<std::string, std::string>> want = {
      {"protocol_version", "1"},
      {"product_id", "1"},
      {"product_version", report->product_version},
      {"product_build", report->product_build},
      {"product_revision", report->product_revision},
      {"microupdate_version", report->microupdate_version},
  };
  if (!report->product_branch.empty()) want.emplace_back("product_branch", report->product_branch);
  want.emplace_back("platform_id", "2");
  want.emplace_back("os_version", os_version);
  want.emplace_back("platform_arch_id", arch_id);
  want.emplace_back("content_type_id", report->content_type_id);
  if (!report->level_id.empty()) want.emplace_back("level_id", report->level_id);
  if (!group_id.empty()) want.emplace_back("group_id", group_id);
  want.emplace_back("content", content);

  // The body as a writer takes it, in steps of changing sizes.
  const FeedbackForm form =
      build_feedback_form(*report, os_version, arch_id, group_id, ReportText{{content}});
  std::string body;
  FormCursor cursor;
  for (std::size_t step = 1;; step = step * 3 % 70001 + 1) {
    const std::string_view bytes = take_form_bytes(form, cursor, step);
    if (bytes.empty()) break;
    body.append(bytes.data(), bytes.size());
  }
  if (body.size() != form.size) std::abort();
  std::size_t at = 0;
  for (std::size_t field = 0; field < want.size(); ++field) {
    const std::size_t end = field + 1 < want.size() ? body.find('&', at) : body.size();
    if (end == std::string::npos) std::abort();
    const std::string pair = body.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos || pair.substr(0, equals) != want[field].first) std::abort();
    if (decode(pair.substr(equals + 1)) != want[field].second) std::abort();
    at = end + 1;
  }
  if (at != body.size() + 1) std::abort();  // nothing after the content
  return 0;
}
