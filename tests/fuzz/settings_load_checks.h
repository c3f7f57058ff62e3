#pragma once
// What loading settings.json promises on any bytes, checked by the fuzz target and the seeded mutation
// test: the load never writes (the data folder holds exactly what it held), a document it accepts passes
// every check of a save, and what a save would write loads back to the same document, through the lenient
// load and through the strict reader alike.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/roads.h"
#include "settings/document/settings_load.h"

namespace corvane::settings::fuzz {

// Writes a new file rather than truncating the old one: ext4 flushes a file truncated and rewritten in
// place to disk when it is closed, which made every input of the fuzz target wait for the disk.
inline bool write_whole(const std::filesystem::path& path, std::string_view bytes) {
  ::unlink(path.c_str());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts `text` as settings.json into `dir` (an otherwise empty folder), loads it, and returns the first
// promise broken, or nullptr. `accepted`, when given, tells whether the load succeeded.
inline const char* broken_promise(std::string_view text, const std::filesystem::path& dir, bool* accepted = nullptr) {
  const std::filesystem::path file = dir / "settings.json";
  if (!write_whole(file, text)) return nullptr;  // the harness's own failure, not the loader's
  auto loaded = settings::load(dir);
  if (accepted != nullptr) *accepted = loaded.has_value();
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  if (entries != 1 || read_whole(file) != text) return "the load wrote into the data folder";
  if (!loaded) {
    if (loaded.error().message().empty()) return "a failure without a text";
    return nullptr;
  }
  Settings& s = loaded->settings;
  if (s.dir != dir) return "the loaded document does not know its folder";
  if (!s.validate_mcp()) return "a loaded document fails the MCP check of a save";
  if (!permission_rules::validate_all(s.permission_rules)) return "a loaded document holds a rule a save refuses";
  if (!saved_setups::validate_all(s.saved_setups)) return "a loaded document holds a setup a save refuses";
  if (s.bindings.size() != kModelRoleCount) return "a role is left without a binding";

  const std::string written = json::to_pretty_json(s);
  auto again = settings::load_text(written, dir);
  if (!again) return "what a save writes does not load";
  if (!(again->settings == s)) return "what a save writes loads back to another document";
  if (!again->notices().empty()) return "what a save writes loads back with dropped entries";
  auto value = json::parse_document(written);
  if (!value) return "what a save writes does not parse";
  auto strict = Settings::from_json(*value);
  if (!strict) return "the strict reader refuses what a save writes";
  strict->dir = dir;
  if (!(*strict == s)) return "the strict reader reads another document";
  return nullptr;
}

}  // namespace corvane::settings::fuzz
