#include "tools/definition.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/fd.h"
#include "base/fs_util.h"
#include "base/log/log.h"
#include "base/utf8.h"
#include "events/agent_role.h"
#include "tools/frontmatter.h"

namespace corvane::tools {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool all_name_chars(std::string_view text) {
  for (const char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

DefinitionError io_error(IoError error) { return {DefinitionError::Io{std::move(error)}}; }

// Two writers of one definition would share its temporary file and could rename a mix of both: one lock
// per definition folder keeps their writes apart.
std::shared_ptr<std::mutex> folder_lock(const std::filesystem::path& dir) {
  static std::mutex guard;
  static std::map<std::filesystem::path, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[dir];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

}  // namespace

std::string_view DefinitionError::code() const {
  static constexpr std::string_view kCodes[] = {"invalid_name", "reserved_name", "invalid_field", "empty_body", "io"};
  return kCodes[kind.index()];
}

std::string DefinitionError::message() const {
  struct Visitor {
    std::string operator()(const InvalidName& e) const {
      return "'" + e.name + "' is not a valid name: use 1\u201364 characters from a\u2013z, A\u2013Z, 0\u20139, '-', '_'";
    }
    std::string operator()(const ReservedName& e) const {
      return "'" + e.name +
             "' is a reserved Corvane role identity (a built-in agent type, 'oru', 'worker', or 'operator'); choose a "
             "different custom agent name";
    }
    std::string operator()(const InvalidField& e) const {
      return "'" + e.entry + "' is not a valid " + e.field + " entry: use only a\u2013z, A\u2013Z, 0\u20139, '-', '_'";
    }
    std::string operator()(const EmptyBody&) const { return "the definition body must not be empty"; }
    std::string operator()(const Io& e) const { return "filesystem error: " + e.error.message(); }
  };
  return std::visit(Visitor{}, kind);
}

namespace definition {

std::expected<void, DefinitionError> validate_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || !all_name_chars(name)) {
    return std::unexpected(DefinitionError{DefinitionError::InvalidName{std::string(name)}});
  }
  return {};
}

std::expected<void, DefinitionError> validate_entries(std::span<const std::string> entries, std::string_view field) {
  for (const auto& entry : entries) {
    if (entry.empty() || !all_name_chars(entry)) {
      return std::unexpected(DefinitionError{DefinitionError::InvalidField{entry, std::string(field)}});
    }
  }
  return {};
}

std::expected<void, DefinitionError> write_definition(const std::filesystem::path& folder, std::string_view name,
                                                      std::string_view file_name, std::string_view text) {
  if (auto valid = validate_name(name); !valid) return valid;
  const auto dir = folder / std::string(name);
  const auto lock = folder_lock(dir);
  std::lock_guard guard(*lock);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error({ec, "create " + dir.string()}));
  const auto target = dir / std::string(file_name);
  const auto temp = dir / ("." + std::string(file_name) + ".tmp");
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return std::unexpected(io_error(IoError::from_errno(errno, "create " + temp.string())));
  if (auto written = fs_util::write_all(fd.get(), text, temp); !written) {
    fd.reset();
    std::filesystem::remove(temp, ec);
    return std::unexpected(io_error(std::move(written.error())));
  }
  if (auto renamed = fs_util::durable_rename(fd.release(), temp, target); !renamed) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(io_error(std::move(renamed.error())));
  }
  return {};
}

std::expected<void, DefinitionError> delete_definition(const std::filesystem::path& folder, std::string_view name) {
  if (auto valid = validate_name(name); !valid) return valid;
  const auto dir = folder / std::string(name);
  const auto lock = folder_lock(dir);
  std::lock_guard guard(*lock);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_error({ec, "remove " + dir.string()}));
  }
  return {};
}

namespace {

constexpr std::string_view kLogTarget = "corvane_tools::definition";

struct Common {
  std::string name;
  std::string description;
  Frontmatter parsed;
  std::string body;
};

std::optional<Common> parse_common(std::string_view fallback_name, std::string_view text) {
  Common out;
  out.parsed = frontmatter::split(text);
  out.body = std::string(utf8::trim_white_space(out.parsed.body));
  if (out.body.empty()) return std::nullopt;
  const auto& fields = out.parsed.fields;
  const auto scalar = [&](const char* key) -> const std::string* {
    const auto it = fields.find(key);
    if (it == fields.end()) return nullptr;
    return std::get_if<FrontmatterValue::Scalar>(&it->second.value);
  };
  const auto* name = scalar("name");
  out.name = name != nullptr && !name->empty() ? *name : std::string(fallback_name);
  const auto* description = scalar("description");
  out.description = description != nullptr ? *description : std::string();
  return out;
}

std::vector<std::string> list_or_empty(const FrontmatterFields& fields, std::string_view key) {
  return frontmatter::get_list(fields, key).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> list_or_none(const FrontmatterFields& fields, std::string_view key) {
  auto list = frontmatter::get_list(fields, key);
  if (list && list->empty()) return std::nullopt;
  return list;
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path, bool& missing) {
  std::error_code ec;
  missing = !std::filesystem::exists(path, ec) && !ec;
  if (missing) return std::unexpected(std::string());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open ") + path.string());
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(std::string("read failed: ") + path.string());
  if (!utf8::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// The subfolders of a scope folder that may hold a definition: real folders (no links) with UTF-8 names,
// in listing order, each with its file's text. `on_unreadable` hears of files present but unreadable.
template <class OnText, class OnUnreadable>
void scan(const std::filesystem::path& folder, std::string_view file_name, OnText on_text, OnUnreadable on_unreadable) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto status = it->symlink_status(ec);
    if (ec || !std::filesystem::is_directory(status)) continue;
    const auto name = it->path().filename().string();
    if (!utf8::is_valid(name)) continue;
    bool missing = false;
    auto text = read_text(it->path() / std::string(file_name), missing);
    if (missing) continue;
    if (!text) {
      on_unreadable(name, text.error());
      continue;
    }
    on_text(name, it->path(), *text);
  }
}

template <class Record, class Parse>
std::vector<Record> load_sorted(const std::filesystem::path& folder, std::string_view file_name, Parse parse) {
  std::vector<Record> out;
  scan(
      folder, file_name,
      [&](const std::string& name, const std::filesystem::path&, const std::string& text) {
        if (auto record = parse(name, text)) out.push_back(std::move(*record));
      },
      [](const std::string&, const std::string&) {});
  std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.name < b.name; });
  return out;
}

std::string quoted_list_line(std::string_view key, const std::vector<std::string>& items) {
  std::string line(key);
  line += ": [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) line += ", ";
    line += items[i];
  }
  return line + "]\n";
}

std::string render_file(std::string header, std::string_view body) {
  return "---\n" + header + "---\n\n" + std::string(utf8::trim_white_space(body)) + "\n";
}

std::string header_lines(std::string_view name, std::string_view description, const std::vector<std::string>& roles) {
  std::string header = "name: " + std::string(name) + "\n";
  if (!utf8::trim_white_space(description).empty()) {
    header += "description: " + frontmatter::quote_scalar(description) + "\n";
  }
  if (!roles.empty()) header += quoted_list_line("roles", roles);
  return header;
}

}  // namespace

std::optional<AgentDefinition> parse_agent_definition(std::string_view fallback_name, std::string_view text) {
  auto common = parse_common(fallback_name, text);
  if (!common) return std::nullopt;
  static constexpr std::string_view kModelled[] = {"name", "description", "roles", "tools"};
  const auto& fields = common->parsed.fields;
  return AgentDefinition{std::move(common->name), std::move(common->description), list_or_empty(fields, "roles"),
                         list_or_empty(fields, "tools"), std::move(common->body),
                         frontmatter::render_extra_fields(fields, kModelled)};
}

std::optional<std::pair<std::string, CustomAgentSpec>> parse_custom_agent(std::string_view fallback_name,
                                                                        std::string_view text) {
  auto common = parse_common(fallback_name, text);
  if (!common || events::AgentType::is_reserved_custom_name(common->name)) return std::nullopt;
  const auto& fields = common->parsed.fields;
  CustomAgentSpec spec{std::move(common->description), std::move(common->body), list_or_none(fields, "tools"),
                       common->name, list_or_none(fields, "roles")};
  return std::pair{std::move(common->name), std::move(spec)};
}

std::optional<SkillDefinition> parse_skill_definition(std::string_view fallback_name, std::string_view text) {
  auto common = parse_common(fallback_name, text);
  if (!common) return std::nullopt;
  static constexpr std::string_view kModelled[] = {"name", "description", "roles"};
  const auto& fields = common->parsed.fields;
  return SkillDefinition{std::move(common->name), std::move(common->description), list_or_empty(fields, "roles"),
                         std::move(common->body), frontmatter::render_extra_fields(fields, kModelled)};
}

std::vector<AgentDefinition> load_agent_definitions(const std::filesystem::path& folder) {
  return load_sorted<AgentDefinition>(folder, "AGENT.md", parse_agent_definition);
}

std::vector<SkillDefinition> load_skill_definitions(const std::filesystem::path& folder) {
  return load_sorted<SkillDefinition>(folder, "SKILL.md", parse_skill_definition);
}

std::expected<void, DefinitionError> write_agent_definition(const std::filesystem::path& folder,
                                                            const AgentDefinition& agent) {
  if (auto valid = validate_name(agent.name); !valid) return valid;
  if (events::AgentType::is_reserved_custom_name(agent.name)) {
    return std::unexpected(DefinitionError{DefinitionError::ReservedName{agent.name}});
  }
  if (auto valid = validate_entries(agent.roles, "roles"); !valid) return valid;
  if (auto valid = validate_entries(agent.tools, "tools"); !valid) return valid;
  if (utf8::trim_white_space(agent.system_prompt).empty()) {
    return std::unexpected(DefinitionError{DefinitionError::EmptyBody{}});
  }
  auto header = header_lines(agent.name, agent.description, agent.roles);
  if (!agent.tools.empty()) header += quoted_list_line("tools", agent.tools);
  static constexpr std::string_view kModelled[] = {"name", "description", "roles", "tools"};
  header += frontmatter::render_extra_fields(frontmatter::parse_fields(agent.unmodeled_frontmatter), kModelled);
  return write_definition(folder, agent.name, "AGENT.md", render_file(std::move(header), agent.system_prompt));
}

std::expected<void, DefinitionError> write_skill_definition(const std::filesystem::path& folder,
                                                            const SkillDefinition& skill) {
  if (auto valid = validate_name(skill.name); !valid) return valid;
  if (auto valid = validate_entries(skill.roles, "roles"); !valid) return valid;
  if (utf8::trim_white_space(skill.body).empty()) return std::unexpected(DefinitionError{DefinitionError::EmptyBody{}});
  auto header = header_lines(skill.name, skill.description, skill.roles);
  static constexpr std::string_view kModelled[] = {"name", "description", "roles"};
  header += frontmatter::render_extra_fields(frontmatter::parse_fields(skill.unmodeled_frontmatter), kModelled);
  return write_definition(folder, skill.name, "SKILL.md", render_file(std::move(header), skill.body));
}

namespace {

template <class Record, class Parser, class Finish>
void read_folder(const std::filesystem::path& folder, std::string_view file_name, std::string_view source,
                 const Parser& parse, std::map<std::string, Record>& into, Finish finish) {
  scan(
      folder, file_name,
      [&](const std::string& name, const std::filesystem::path& path, const std::string& text) {
        auto parsed = parse(name, text);
        if (!parsed) {
          // A reserved agent name with a body is skipped quietly: it is not a missing body.
          const bool reserved = file_name == "AGENT.md" && parse_common(name, text).has_value();
          if (!reserved) {
            log::warn(kLogTarget, "definition file has no body; skipping",
                      {{"definition", name}, {"file", file_name}, {"source", source}});
          }
          return;
        }
        finish(parsed->second, path);
        into.insert_or_assign(std::move(parsed->first), std::move(parsed->second));
      },
      [&](const std::string& name, const std::string& error) {
        log::warn(kLogTarget, "definition file is present but could not be read; skipping",
                  {{"definition", name}, {"file", file_name}, {"source", source}, {"error", error}});
      });
}

}  // namespace

void read_agent_folder(const std::filesystem::path& folder, std::string_view file_name, std::string_view source,
                       const AgentParser& parse, std::map<std::string, CustomAgentSpec>& into) {
  read_folder(folder, file_name, source, parse, into, [](CustomAgentSpec&, const std::filesystem::path&) {});
}

void read_skill_folder(const std::filesystem::path& folder, std::string_view file_name, std::string_view source,
                       const SkillParser& parse, std::map<std::string, ResolvedSkill>& into) {
  read_folder(folder, file_name, source, parse, into, [](ResolvedSkill& skill, const std::filesystem::path& path) {
    skill.origin.value = SkillOrigin::OnDisk{path};
  });
}

}  // namespace definition

}  // namespace corvane::tools
