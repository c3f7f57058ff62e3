#pragma once
// Failures of standing up agents: a child task (SpawnError) and a workflow's Leader (LeaderLaunchError).
#include <cstdint>
#include <string>
#include <variant>

namespace corvane::runtime {

struct SpawnError {
  // The child's task store could not be created.
  struct ChildStore {
    std::string context;
    std::string source;  // the underlying failure, rendered
  };
  // The spawn mechanism failed.
  struct Mechanism {
    std::string context;
    std::string source;
  };
  // The role has no model bound.
  struct UnboundRole {
    std::string role;
  };
  // The delegation depth limit was reached.
  struct DepthLimit {
    std::uint8_t depth = 0;
  };

  std::variant<ChildStore, Mechanism, UnboundRole, DepthLimit> value;

  // The member name and its named fields, e.g. `DepthLimit { depth: 3 }`; texts quoted with escapes.
  std::string debug() const;
};

struct LeaderLaunchError {
  struct Mechanism {
    std::string text;
  };
  struct ScopePaused {
    std::string text;
  };
  struct ResumeTargetGone {
    std::string session_id;
  };

  std::variant<Mechanism, ScopePaused, ResumeTargetGone> value;

  // The member name and its value in parentheses, e.g. `ScopePaused("operator pause")`.
  std::string debug() const;
  // "could not launch the Leader: ...", "the standup was fenced by a pause: ...",
  // "the Leader selected for resume no longer exists: <session id>".
  std::string message() const;
};

}  // namespace corvane::runtime
