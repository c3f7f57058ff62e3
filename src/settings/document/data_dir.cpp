#include "settings/document/data_dir.h"

#include <cstdlib>

#include "settings/unicode_text.h"

namespace corvane::settings {

std::string DataDirError::message() const {
  return "Brisklode could not work out where to keep your data: this system has no XDG_DATA_HOME or HOME set. Set "
         "CORVANE_DATA_DIR to a folder you can write to and start Brisklode again.";
}

namespace data_dir {

std::optional<std::filesystem::path> resolve() {
  return resolve([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

std::optional<std::filesystem::path> resolve(const EnvLookup& env) {
  if (auto dir = env("CORVANE_DATA_DIR"); dir && unicode_text::valid_utf8_prefix(*dir) == dir->size()) {
    const std::string_view trimmed = unicode_text::trim(*dir);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored like an empty one.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "Brisklode";
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / "Brisklode";
  }
  return std::nullopt;
}

}  // namespace data_dir

}  // namespace corvane::settings
