#pragma once
// What a tool call reports instead of a result: it never ran (unknown tool, bad arguments), the session
// refused it, it was cut short, or it handed the turn back to the session (an escalation, questions for
// the user). message() is the text the model reads for each.
//
// A failure while acting (a refused start, a network error, a non-zero exit) is not a ToolError but a
// failed ToolOutput: the model sees it as the call's answer.
#include <cstdint>
#include <type_traits>
#include <utility>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events/design_records.h"

namespace corvane::core {

class ToolError {
 public:
  struct UnknownTool {
    std::string name;
    friend bool operator==(const UnknownTool&, const UnknownTool&) = default;
  };
  struct InvalidArguments {
    std::string tool;
    std::string detail;
    friend bool operator==(const InvalidArguments&, const InvalidArguments&) = default;
  };
  struct PermissionDenied {
    std::string tool;
    std::string detail;
    friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
  };
  // The write waits behind another agent's claim on the same file.
  struct ClaimDeferred {
    std::string tool;
    std::string path;
    std::string holder;
    friend bool operator==(const ClaimDeferred&, const ClaimDeferred&) = default;
  };
  struct Cancelled {
    std::string tool;
    std::optional<std::string> child_task;  // UUID of a child task the call was running
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Escalated {
    std::string reason;
    friend bool operator==(const Escalated&, const Escalated&) = default;
  };
  struct QuestionsPosed {
    std::vector<events::UserQuestion> questions;
    friend bool operator==(const QuestionsPosed&, const QuestionsPosed&) = default;
  };
  struct DispatchFailed {
    std::string tool;
    std::string detail;
    friend bool operator==(const DispatchFailed&, const DispatchFailed&) = default;
  };

  using Variant = std::variant<UnknownTool, InvalidArguments, PermissionDenied, ClaimDeferred, Cancelled, Escalated,
                               QuestionsPosed, DispatchFailed>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ToolError(V&& v) : v_(std::forward<V>(v)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // "unknown tool: X"; "invalid arguments for `T`: D"; "permission denied for `T`: D"; "write via `T` to
  // `P` deferred behind `H`'s claim"; "tool `T` cancelled before completion"; "escalated: R"; "N
  // question(s) posed to the user"; "tool `T` failed to dispatch: D".
  std::string message() const;

  friend bool operator==(const ToolError&, const ToolError&) = default;

 private:
  Variant v_;
};

}  // namespace corvane::core
