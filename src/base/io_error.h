#pragma once
// An operating-system I/O error: the error code and, optionally, what was being done when it happened.
#include <string>
#include <system_error>

namespace corvane {

struct IoError {
  std::error_code code;
  // What failed, e.g. "rename /a/settings.json.tmp.12.3 to /a/settings.json"; may be empty.
  std::string context;

  // From an errno value.
  static IoError from_errno(int err, std::string context = {});

  // "No such file or directory (os error 2)", preceded by "<context>: " when there is a context.
  std::string message() const;
  // "IoError { code: 2, message: \"No such file or directory\", context: \"...\" }"
  std::string debug() const;

  // The errno value for system errors, else 0.
  int raw_os_error() const;
};

}  // namespace corvane
