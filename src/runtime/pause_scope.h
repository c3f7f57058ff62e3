#pragma once
// PauseScope: the key of the pause fence and of every pause operation: the whole system, one project,
// one workflow of a project, or one session. PauseSnapshot: the fence as the interface shows it.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/compact_string.h"
#include "base/uuid.h"

namespace corvane::runtime {

// A session's handle: its role name, a hyphen and its task id ("leader-0190...").
using AgentHandle = CompactString;

struct PauseScope {
  struct Global {
    friend bool operator==(const Global&, const Global&) = default;
  };
  struct Project {
    Uuid project;
    friend bool operator==(const Project&, const Project&) = default;
  };
  struct Workflow {
    CompactString workflow;
    Uuid project;  // the project that owns the workflow
    friend bool operator==(const Workflow&, const Workflow&) = default;
  };
  struct Session {
    AgentHandle handle;
    friend bool operator==(const Session&, const Session&) = default;
  };
  // Declaration order is the sort order of the variants.
  std::variant<Global, Project, Workflow, Session> v;

  static PauseScope global() { return {Global{}}; }
  static PauseScope project(const Uuid& p) { return {Project{p}}; }
  static PauseScope workflow(CompactString w, const Uuid& p) { return {Workflow{std::move(w), p}}; }
  static PauseScope session(AgentHandle h) { return {Session{std::move(h)}}; }

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }

  // "Global", "Project(<id>)", "Workflow(<w>, <id>)", "Session(<h>)": for log records and test output.
  std::string debug() const;

  friend bool operator==(const PauseScope&, const PauseScope&) = default;
};

// The snapshot order: the variant in declaration order, then the project id bytes, then the workflow id
// text, then the handle text (texts byte by byte, a prefix first).
std::strong_ordering scope_order(const PauseScope& a, const PauseScope& b);

struct PauseScopeHash {
  std::size_t operator()(const PauseScope& s) const noexcept;
};

struct PauseSnapshot {
  struct Decision {
    PauseScope scope;
    bool paused = false;  // false: an explicit resume beneath a paused scope
    friend bool operator==(const Decision&, const Decision&) = default;
  };
  struct BudgetHold {
    PauseScope scope;
    std::uint64_t spent = 0;  // micro-units of US dollars
    std::uint64_t cap = 0;
    bool global = false;
    friend bool operator==(const BudgetHold&, const BudgetHold&) = default;
  };
  // Each list sorted by scope_order.
  std::vector<Decision> operator_decisions;
  std::vector<BudgetHold> budget_holds;
  std::vector<PauseScope> out_of_credits;

  friend bool operator==(const PauseSnapshot&, const PauseSnapshot&) = default;
};

}  // namespace corvane::runtime
