#pragma once
// The operator's path rules as the listing and search tools apply them to every path they would show.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace corvane::core {

enum class PathVerdict : std::uint8_t { Deny, Ask, Allow };

// One tool's check for one caller: the verdict on a full path. Called from the blocking pool, once per
// path, possibly from several threads at once.
using PathRuleCheck = std::function<PathVerdict(const std::filesystem::path&)>;

// Asked with a tool name and the calling session's actor id; nullopt when no rule touches that tool for
// that caller.
using PathRuleLookup = std::function<std::optional<PathRuleCheck>(std::string_view tool, std::string_view actor_id)>;

}  // namespace corvane::core
