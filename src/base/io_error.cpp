#include "base/io_error.h"

#include "base/debug_text.h"

namespace corvane {

IoError IoError::from_errno(int err, std::string context) {
  return IoError{std::error_code(err, std::system_category()), std::move(context)};
}

int IoError::raw_os_error() const {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) return code.value();
  return 0;
}

std::string IoError::message() const {
  std::string text = code.message();
  if (raw_os_error() != 0) text += " (os error " + std::to_string(code.value()) + ")";
  if (context.empty()) return text;
  return context + ": " + text;
}

std::string IoError::debug() const {
  std::string out = "IoError { code: " + std::to_string(code.value()) + ", message: " + debug_text::quoted(code.message());
  if (!context.empty()) out += ", context: " + debug_text::quoted(context);
  out += " }";
  return out;
}

}  // namespace corvane
