#pragma once
// RouteError: why work could not be routed to a project or a session. Operator-facing operations of the
// coordinator registry fail with it; a refusal meant to be shown unchanged is a Runtime with the whole
// sentence (naming the object, its state and the remedy) and no source.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error_chain.h"
#include "base/uuid.h"

namespace corvane::core {

// The project index's failure, as routing reports it.
struct ProjectIndexError {
  // The folder lies inside (or around) a project the index tracks already.
  struct Nests {
    std::string root;  // that project's root folder
    Uuid id;
    friend bool operator==(const Nests&, const Nests&) = default;
  };
  struct Io {
    std::string cause;
    friend bool operator==(const Io&, const Io&) = default;
  };
  std::variant<Nests, Io> v;

  // "folder nests with an already-tracked project (root <root>, id <id>)" or "project index I/O error: <cause>".
  std::string message() const;
  friend bool operator==(const ProjectIndexError&, const ProjectIndexError&) = default;
};

struct RouteError {
  struct Index {
    ProjectIndexError error;
  };
  struct UnknownProject {
    Uuid id;
  };
  struct ProjectMissing {
    Uuid id;
  };
  struct ProjectArchived {
    Uuid id;
  };
  struct NoSuchSession {
    std::string handle;
  };
  // The underlying failure of a Runtime, rendered to its one line.
  struct Source {
    std::string text;
    std::string message() const { return text; }
  };
  struct Runtime {
    std::string message;
    std::optional<Source> source;  // none for a refusal shown as it is
  };
  std::variant<Index, UnknownProject, ProjectMissing, ProjectArchived, NoSuchSession, Runtime> v;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }

  static RouteError runtime(std::string message, std::optional<std::string> source = std::nullopt) {
    std::optional<Source> s;
    if (source) s = Source{std::move(*source)};
    return RouteError{Runtime{std::move(message), std::move(s)}};
  }

  // The error's own text (a Runtime's message, without its source).
  std::string message() const;
  // A Runtime's source as a cause in the error chain.
  std::optional<error_chain::ErrorRef> cause() const;
};

}  // namespace corvane::core
