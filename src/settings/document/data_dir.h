#pragma once
// Where Brisklode keeps settings.json and every other file of its own.
//
// On Linux: CORVANE_DATA_DIR when it is set, valid UTF-8 and not blank after trimming Unicode white space
// (the trimmed text is the folder); otherwise "Brisklode" under $XDG_DATA_HOME when that is an absolute
// path, else under $HOME/.local/share. With none of these there is no folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::settings {

// No folder could be worked out: "Brisklode could not work out where to keep your data: this system has
// no XDG_DATA_HOME or HOME set. Set CORVANE_DATA_DIR to a folder you can write to and start Brisklode
// again."
struct DataDirError {
  std::string message() const;
};

namespace data_dir {

// The value of an environment variable, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// A pure lookup of the process environment; creates nothing.
std::optional<std::filesystem::path> resolve();
// The same over the given environment.
std::optional<std::filesystem::path> resolve(const EnvLookup& env);

}  // namespace data_dir

}  // namespace corvane::settings
