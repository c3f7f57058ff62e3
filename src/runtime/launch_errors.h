#pragma once
// Failures of standing up agents: a child task (SpawnError) and a workflow's Leader (LeaderLaunchError).
//
// Both take part in error chains: message() is the display text, cause() the underlying failure, and
// error_chain::render(e) the one line that logs, replies and retire reasons carry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error_chain.h"

namespace corvane::settings {
enum class ModelRole : std::uint8_t;
}

namespace corvane::runtime {

struct SpawnError {
  // An underlying failure, kept as its one-line text (its own chain already rendered).
  struct Source {
    std::string text;
    Source(std::string t) : text(std::move(t)) {}         // NOLINT: a source is its text
    Source(const char* t) : text(t) {}                    // NOLINT
    Source(std::string_view t) : text(t) {}               // NOLINT
    std::string message() const { return text; }
    friend bool operator==(const Source&, const Source&) = default;
  };

  // The child's task store could not be created: `context` names the step.
  struct ChildStore {
    std::string context;
    Source source;
  };
  // The spawn mechanism failed: `context` names the step; some steps have no underlying failure.
  struct Mechanism {
    std::string context;
    std::optional<Source> source;
  };
  // No model is bound for the session's model role; `role` is the role's label ("cheap coder").
  struct UnboundRole {
    std::string role;
  };
  // The delegation depth limit was reached.
  struct DepthLimit {
    std::uint8_t depth = 0;
  };

  std::variant<ChildStore, Mechanism, UnboundRole, DepthLimit> value;

  // The unbound-role error of `role`, named by its label, never by its settings key or a kebab name.
  static SpawnError unbound(settings::ModelRole role);

  // "creating the child task store: <context>", "spawn mechanism failed: <context>",
  // "<label> has no model bound — bind it in Settings", "delegation depth limit reached (<depth> of 3): ...".
  std::string message() const;
  // The source of ChildStore, and of Mechanism when it has one; none for the others.
  std::optional<error_chain::ErrorRef> cause() const;
  // The member name and its named fields, e.g. `DepthLimit { depth: 3 }`; texts quoted with escapes, an
  // optional source as `Some("...")` or `None`.
  std::string debug() const;
};

namespace spawn_error {

// Subagents may nest this deep; a session at this depth may not spawn.
inline constexpr std::uint8_t MAX_DELEGATION_DEPTH = 3;

// The label that names a model role in messages: "oru", "design reviewer", "UI designer", "cheap coder",
// "custom agents", "safety classifier", ...
std::string_view model_role_label(settings::ModelRole role);

}  // namespace spawn_error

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

// The standups of Leaders, peers and observers fail with the same three kinds: Mechanism for a refusal,
// ScopePaused for a gate (or archive) block, ResumeTargetGone with the handle of a vanished resume target.
using StandupError = LeaderLaunchError;

namespace standup_error {
inline StandupError refused(std::string text) { return {LeaderLaunchError::Mechanism{std::move(text)}}; }
inline StandupError blocked(std::string text) { return {LeaderLaunchError::ScopePaused{std::move(text)}}; }
inline StandupError vanished(std::string handle) { return {LeaderLaunchError::ResumeTargetGone{std::move(handle)}}; }
}  // namespace standup_error

}  // namespace corvane::runtime
