#pragma once
// Memory scopes: the key grammar ("user", "project:<uuid>", "role:<role id>"), the scope set each kind of
// reader reads, its recorded filter text, and the two write-permission tests. Pure text work; nothing here
// touches the store (widening a set against the store is MemoryStore::widen_scopes).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"

namespace corvane::memory {

// How far a scope list is widened before reading, one byte. Any other non-zero byte acts as AddRoles.
enum class ScopeWidening : std::uint8_t {
  AsGiven = 0,              // the listed scopes only
  AddRoles = 1,             // plus every "role:" scope an active entry uses
  AddRolesAndProjects = 2,  // plus every "role:" and then every "project:" scope in use
};
// 0 AsGiven, 2 AddRolesAndProjects, every other byte AddRoles.
ScopeWidening scope_widening_from_byte(std::uint8_t byte);

inline constexpr std::string_view USER_SCOPE = "user";
inline constexpr std::string_view ORU_SCOPE = "role:oru";

// What one reader reads: ordered keys without repeats, and how far to widen them at read time.
struct ScopeSet {
  std::vector<std::string> scopes;
  ScopeWidening widen = ScopeWidening::AsGiven;

  // The keys in order, then "role:*" when widened, then "project:*" for AddRolesAndProjects, joined by ",".
  std::string filter_text() const;

  friend bool operator==(const ScopeSet&, const ScopeSet&) = default;
};

namespace scope {

// "project:" and the id in lower-case hyphenated form.
std::string project_scope(const Uuid& project_id);
// The id of a "project:<uuid>" key (any text form Uuid::parse accepts), none for every other key.
std::optional<Uuid> parse_project_scope(std::string_view key);

// "user", the own scope, "role:<role id>", each kept once; not widened.
ScopeSet agent_read_scopes(std::string_view own_scope, std::string_view role_id);
// "user", "role:oru"; not widened.
ScopeSet oru_read_scopes();
// The project's key alone; not widened.
ScopeSet project_read_scopes(const Uuid& project_id);
// "user" → [user] widened by roles; "role:oru" → [role:oru, user] widened by roles and projects; any other
// claim scope → [it, user] widened by roles.
ScopeSet consolidator_read_scopes(std::string_view claim_scope);

// A desktop memory command may write `key`: "user", the caller's own scope, or any "role:" key with an id.
bool is_permitted(std::string_view key, std::string_view own_scope);
// A consolidation of `own_scope` may write a draft to `key`: "user"; a role scope whose id is reserved or
// one of `custom_agents`; in the operator's consolidation any "project:" key; otherwise only its own scope.
bool consolidation_scope_allowed(std::string_view key, std::string_view own_scope,
                                 std::span<const std::string> custom_agents);

}  // namespace scope
}  // namespace corvane::memory
