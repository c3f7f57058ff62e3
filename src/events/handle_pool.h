#pragma once
// Agent handles: a short, stable, human-friendly name for an agent id ("max-58784"), derived from the id
// alone, so that any process on any machine recomputes the same handle. Handles are not unique
// (13,000,000 of them); nothing detects collisions.
#include <string>
#include <string_view>

namespace corvane::events::handle_pool {

// A first name from the fixed pool, "-", and five digits: pool[h % 130] and (h / 130) % 100000, where h is
// the 64-bit FNV-1a hash of the seed's bytes.
std::string handle_for(std::string_view seed);

}  // namespace corvane::events::handle_pool
