#pragma once
// Error chains: an error with the chain of errors that caused it, rendered as one line.
//
// Any error type takes part by having
//   std::string message() const;                          // its display text
// and, if it can have a cause,
//   std::optional<error_chain::ErrorRef> cause() const;   // the immediate cause, if any
// Causes may be of any other type that takes part; ErrorRef views them without copying.
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::error_chain {

class ErrorRef;

template <class E>
concept HasMessage = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

template <class E>
concept HasCause = requires(const E& e) {
  { e.cause() } -> std::same_as<std::optional<ErrorRef>>;
};

// A non-owning view of one error of a chain. The viewed error must outlive the view.
class ErrorRef {
 public:
  template <HasMessage E>
  ErrorRef(const E& e)  // NOLINT: implicit so that render(err) reads naturally
      : obj_(&e), message_(&message_of<E>), cause_(&cause_of<E>) {}

  std::string message() const { return message_(obj_); }
  std::optional<ErrorRef> cause() const { return cause_(obj_); }

 private:
  template <class E>
  static std::string message_of(const void* p) {
    return static_cast<const E*>(p)->message();
  }
  template <class E>
  static std::optional<ErrorRef> cause_of(const void* p) {
    if constexpr (HasCause<E>) {
      return static_cast<const E*>(p)->cause();
    } else {
      return std::nullopt;
    }
  }

  const void* obj_;
  std::string (*message_)(const void*);
  std::optional<ErrorRef> (*cause_)(const void*);
};

// One line: the error's text, then each cause's text after ": ", from the immediate cause down to the
// root. A cause is left out when it is empty or when the text of the error directly above it already
// contains it (only the direct parent is compared, not the whole line). No newline.
std::string render(ErrorRef error);

}  // namespace corvane::error_chain
