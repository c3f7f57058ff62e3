#pragma once
// From a session's name to its task folder. A session name is a prefix (a role name, a custom agent's
// name, "oru"), a hyphen and the session id in its 36-character hyphenated form; the task folder is
// named after the id alone, so every name leads to its folder through the id at its end.
#include <optional>
#include <string_view>

#include "base/uuid.h"

namespace corvane::runtime::task_dir {

// The id at the end of `name`: the name is at least 37 characters, the character 37 places from the end
// is a hyphen (a 37-character name starts with it: the prefix is empty) and the last 36 characters parse
// as a UUID. None for anything else. Callers build folder paths only from the parsed id, never from the
// name's text, so a name that does not parse touches no file.
std::optional<Uuid> session_id_of_name(std::string_view name);

}  // namespace corvane::runtime::task_dir
