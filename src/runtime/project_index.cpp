#include "runtime/project_index.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/atomic_write.h"
#include "base/clock.h"
#include "base/json/roads.h"
#include "base/json/writer.h"

namespace corvane::runtime {

namespace fs = std::filesystem;
using core::ProjectIndexError;

namespace {

ProjectIndexError io(std::string cause) { return ProjectIndexError{ProjectIndexError::Io{std::move(cause)}}; }

// True when one folder is the other or lies inside it (compared component by component).
bool nests(const fs::path& a, const fs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
    if (ai->empty() || bi->empty()) break;  // a trailing separator
    if (*ai != *bi) return false;
  }
  return true;
}

std::expected<fs::path, ProjectIndexError> canonical_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::unexpected(io("cannot resolve " + folder.string() + ": " + ec.message()));
  if (!fs::is_directory(c, ec)) return std::unexpected(io(c.string() + " is not a folder"));
  return c;
}

}  // namespace

FileProjectIndex::FileProjectIndex(fs::path file, std::shared_ptr<const Clock> clock)
    : file_(std::move(file)), clock_(std::move(clock)) {}

std::expected<std::shared_ptr<FileProjectIndex>, ProjectIndexError> FileProjectIndex::load(
    fs::path file, std::shared_ptr<const Clock> clock) {
  auto index = std::make_shared<FileProjectIndex>(file, std::move(clock));
  std::error_code ec;
  if (!fs::exists(file, ec)) return index;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::unexpected(io("cannot read " + file.string()));
  auto doc = json::parse_document(text.str());
  if (!doc) return std::unexpected(io(file.string() + ": " + doc.error().message()));
  const auto* list = doc->is_object() ? &(*doc)["projects"] : nullptr;
  if (!list || !list->is_array()) return std::unexpected(io(file.string() + ": no projects list"));
  for (const auto& p : *list) {
    if (!p.is_object() || !p.contains("id") || !p["id"].is_string() || !p.contains("path") || !p["path"].is_string())
      return std::unexpected(io(file.string() + ": a project without id or path"));
    auto id = Uuid::parse(p["id"].get<std::string>());
    if (!id) return std::unexpected(io(file.string() + ": a project id is not a UUID"));
    ProjectEntry e;
    e.id = *id;
    e.path = p["path"].get<std::string>();
    e.name = p.value("name", std::string());
    e.last_active_ms = p.value("last_active_ms", std::int64_t{0});
    e.status = p.value("archived", false) ? ProjectStatus::Archived : ProjectStatus::Active;
    index->projects_.push_back(std::move(e));
  }
  return index;
}

ProjectEntry FileProjectIndex::resolved(const ProjectEntry& e) const {
  ProjectEntry out = e;
  std::error_code ec;
  if (out.status == ProjectStatus::Active && !fs::is_directory(out.path, ec)) out.status = ProjectStatus::Missing;
  return out;
}

std::optional<ProjectEntry> FileProjectIndex::entry(const Uuid& id) const {
  std::lock_guard lk(mu_);
  for (const auto& e : projects_)
    if (e.id == id) return resolved(e);
  return std::nullopt;
}

std::vector<ProjectEntry> FileProjectIndex::entries() const {
  std::lock_guard lk(mu_);
  std::vector<ProjectEntry> out;
  out.reserve(projects_.size());
  for (const auto& e : projects_) out.push_back(resolved(e));
  return out;
}

std::expected<void, ProjectIndexError> FileProjectIndex::save_locked() const {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("projects");
  w.begin_array();
  for (std::size_t i = 0; i < projects_.size(); ++i) {
    const auto& e = projects_[i];
    if (i) w.comma();
    w.begin_object();
    w.key("id");
    w.uuid(e.id);
    w.comma();
    w.key("name");
    w.string(e.name);
    w.comma();
    w.key("path");
    w.string(e.path.string());
    w.comma();
    w.key("last_active_ms");
    w.i64(e.last_active_ms);
    w.comma();
    w.key("archived");
    w.boolean(e.status == ProjectStatus::Archived);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  auto written = fs_util::atomic_write(file_, text);
  if (!written) return std::unexpected(io(written.error().message()));
  return {};
}

std::expected<OpenedProject, ProjectIndexError> FileProjectIndex::open_locked(const fs::path& folder,
                                                                              std::optional<std::string> name) {
  auto root = TRY(canonical_folder(folder));
  const std::int64_t now = clock_ ? clock_->now_millis() : 0;
  for (auto& e : projects_) {
    if (e.path == root) {
      OpenOutcome outcome = OpenOutcome::AlreadyTracked;
      ProjectEntry before = e;
      if (e.status == ProjectStatus::Archived) {
        e.status = ProjectStatus::Active;
        outcome = OpenOutcome::Unarchived;
      }
      e.last_active_ms = now;
      if (auto saved = save_locked(); !saved) {
        e = before;
        return std::unexpected(saved.error());
      }
      return OpenedProject{resolved(e), outcome};
    }
    if (nests(e.path, root) || nests(root, e.path))
      return std::unexpected(ProjectIndexError{ProjectIndexError::Nests{e.path.string(), e.id}});
  }
  ProjectEntry e;
  e.id = ids::new_uuid_v7();
  e.name = name ? std::move(*name) : root.filename().string();
  e.path = root;
  e.last_active_ms = now;
  projects_.push_back(e);
  if (auto saved = save_locked(); !saved) {
    projects_.pop_back();
    return std::unexpected(saved.error());
  }
  return OpenedProject{e, OpenOutcome::Registered};
}

std::expected<OpenedProject, ProjectIndexError> FileProjectIndex::open(const fs::path& folder) {
  std::lock_guard lk(mu_);
  return open_locked(folder, std::nullopt);
}

std::expected<OpenedProject, ProjectIndexError> FileProjectIndex::create(const fs::path& folder,
                                                                         const std::string& name) {
  std::lock_guard lk(mu_);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io("cannot create " + folder.string() + ": " + ec.message()));
  return open_locked(folder, name);
}

std::expected<bool, ProjectIndexError> FileProjectIndex::archive(const Uuid& id) {
  std::lock_guard lk(mu_);
  for (auto& e : projects_) {
    if (e.id != id) continue;
    ProjectStatus before = e.status;
    e.status = ProjectStatus::Archived;
    if (auto saved = save_locked(); !saved) {
      e.status = before;
      return std::unexpected(saved.error());
    }
    return true;
  }
  return false;
}

std::expected<bool, ProjectIndexError> FileProjectIndex::remove(const Uuid& id) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(projects_.begin(), projects_.end(), [&](const ProjectEntry& e) { return e.id == id; });
  if (it == projects_.end()) return false;
  ProjectEntry gone = *it;
  auto at = projects_.erase(it);
  if (auto saved = save_locked(); !saved) {
    projects_.insert(at, std::move(gone));
    return std::unexpected(saved.error());
  }
  return true;
}

}  // namespace corvane::runtime
