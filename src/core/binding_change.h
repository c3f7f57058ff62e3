#pragma once
// How the activation of a pending model change ended.
#include <string>
#include <variant>

#include "core/session_exit.h"

namespace corvane::core {

struct BindingChangeOutcome {
  struct Activated {};
  // The new binding's context window could not be learned.
  struct WindowUnresolved {
    std::string reason;
  };
  struct NotCommitted {
    std::string reason;
  };
  // The operator stopped the session before the compaction boundary committed.
  struct Stopped {};
  struct SessionEnded {
    SessionExit exit;
  };
  std::variant<Activated, WindowUnresolved, NotCommitted, Stopped, SessionEnded> v;
};

}  // namespace corvane::core
