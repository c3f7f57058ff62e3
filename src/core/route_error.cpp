#include "core/route_error.h"

namespace corvane::core {

std::string ProjectIndexError::message() const {
  if (const auto* n = std::get_if<Nests>(&v))
    return "folder nests with an already-tracked project (root " + n->root + ", id " + n->id.to_string() + ")";
  return "project index I/O error: " + std::get<Io>(v).cause;
}

std::string RouteError::message() const {
  struct Text {
    std::string operator()(const Index& e) const { return e.error.message(); }
    std::string operator()(const UnknownProject& e) const { return "no project is tracked under " + e.id.to_string(); }
    std::string operator()(const ProjectMissing& e) const {
      return "project " + e.id.to_string() + "'s folder no longer resolves; re-open it before routing work there";
    }
    std::string operator()(const ProjectArchived& e) const {
      return "project " + e.id.to_string() + " is archived; restore it before routing work there";
    }
    std::string operator()(const NoSuchSession& e) const {
      return "no live or dormant session answers to '" + e.handle + "'";
    }
    std::string operator()(const Runtime& e) const { return e.message; }
  };
  return std::visit(Text{}, v);
}

std::optional<error_chain::ErrorRef> RouteError::cause() const {
  const auto* r = std::get_if<Runtime>(&v);
  if (!r || !r->source) return std::nullopt;
  return error_chain::ErrorRef(*r->source);
}

}  // namespace corvane::core
