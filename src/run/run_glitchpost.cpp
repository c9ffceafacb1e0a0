#include "run/run_glitchpost.h"

#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include <windows.h>

#include "base/error_report.h"
#include "run/command_line.h"
#include "run/report_text.h"
#include "run/standard_streams.h"
#include "submit/submit.h"

int run_glitchpost(int argc, char** argv) {
  try {
    hold_standard_streams();
    buffer_standard_output();
    // A crash ends the process instead of waiting on the system's fault dialog.
    SetErrorMode(SetErrorMode(0) | SEM_NOGPFAULTERRORBOX);
    // libcurl would append the session's TLS secrets to the file this names,
    // for anyone who can read it. It reads the variable once, at its global
    // initialisation, and on Windows through GetEnvironmentVariableA, so it is
    // removed from the process's own environment block before that.
    SetEnvironmentVariableA("SSLKEYLOGFILE", nullptr);
    // OpenSSL, at the same initialisation, would load the configuration file
    // these name, and through it any shared library as an engine or provider,
    // into a program that may run with more rights than whoever set them.
    for (const char* name : {"OPENSSL_CONF", "OPENSSL_ENGINES", "OPENSSL_MODULES"}) {
      SetEnvironmentVariableA(name, nullptr);
    }
    const CommandLine command_line = parse_command_line(argc, argv);
    ErrorReport report;
    apply_command_line(command_line, report);
    std::string text = read_report_text();
    return submit_report(report, std::move(text));
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Unknown error occured" << std::endl;
  }
  // The run did not do what it was asked to: never report that as success.
  return 1;
}
