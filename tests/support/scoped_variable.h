// Tests only: an environment variable of this process set for one scope, as
// the stand-in's machine settings (GLITCHPOST_REGISTRY, GLITCHPOST_DRIVE_ROOT)
// are given, and put back as it was when the scope ends.
#ifndef GLITCHPOST_TESTS_SUPPORT_SCOPED_VARIABLE_H_
#define GLITCHPOST_TESTS_SUPPORT_SCOPED_VARIABLE_H_

#include <cstdlib>
#include <optional>
#include <string>

class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (previous_) {
      setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

#endif  // GLITCHPOST_TESTS_SUPPORT_SCOPED_VARIABLE_H_
