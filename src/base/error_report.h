// The one record of a run: what the report says about the installation, the
// classification from the command line, and where the throttle lock lives.
#ifndef GLITCHPOST_BASE_ERROR_REPORT_H_
#define GLITCHPOST_BASE_ERROR_REPORT_H_

#include <string>

#include <boost/filesystem/path.hpp>

struct ErrorReport {
  // Discovers the product identity (registry and product files); discovery
  // failures are reported on standard error and leave the defaults. Defined
  // in identity/error_report.cpp: the discovery is that layer's, and every
  // layer below run/ still takes the record from here.
  ErrorReport();
  ErrorReport(const ErrorReport&) = delete;
  ErrorReport& operator=(const ErrorReport&) = delete;

  boost::filesystem::path temp_dir;  // the product root followed by PrivateTemp
  std::string product_version;
  std::string microupdate_version;
  std::string product_build;
  std::string product_revision;
  std::string product_branch;
  std::string content_type_id;
  std::string level_id;
  bool dry_run;
};

#endif  // GLITCHPOST_BASE_ERROR_REPORT_H_
