#pragma once
// The project index as the registry reaches it: every tracked project with its name, root folder and
// state. ProjectIndex is the port; FileProjectIndex is the stand-in the registry runs on until the
// application's project registry exists: one JSON document, rewritten atomically on every change.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "core/route_error.h"

namespace corvane {
class Clock;
}

namespace corvane::runtime {

enum class ProjectStatus : std::uint8_t { Active, Archived, Missing };

struct ProjectEntry {
  Uuid id;
  std::string name;
  std::filesystem::path path;  // the project's root folder
  std::int64_t last_active_ms = 0;
  ProjectStatus status = ProjectStatus::Active;
  friend bool operator==(const ProjectEntry&, const ProjectEntry&) = default;
};

// What opening a folder did: registered it (0), brought it back from the archive (1), or found it tracked.
enum class OpenOutcome : std::uint8_t { Registered = 0, Unarchived = 1, AlreadyTracked = 2 };

struct OpenedProject {
  ProjectEntry entry;
  OpenOutcome outcome = OpenOutcome::Registered;
};

class ProjectIndex {
 public:
  virtual ~ProjectIndex() = default;
  // The project's entry; its status is Missing when its folder no longer resolves.
  virtual std::optional<ProjectEntry> entry(const Uuid& id) const = 0;
  virtual std::vector<ProjectEntry> entries() const = 0;
  // Tracks `folder` (an existing folder), or finds it tracked. Error: Nests when it lies inside, or
  // around, another tracked project's folder; Io.
  virtual std::expected<OpenedProject, core::ProjectIndexError> open(const std::filesystem::path& folder) = 0;
  // Creates `folder` (with its parents) and tracks it under `name`.
  virtual std::expected<OpenedProject, core::ProjectIndexError> create(const std::filesystem::path& folder,
                                                                       const std::string& name) = 0;
  // False when the id is not tracked.
  virtual std::expected<bool, core::ProjectIndexError> archive(const Uuid& id) = 0;
  virtual std::expected<bool, core::ProjectIndexError> remove(const Uuid& id) = 0;
};

class FileProjectIndex final : public ProjectIndex {
 public:
  // Reads `file` when it exists (an unreadable or malformed file is an Io error; nothing is overwritten).
  static std::expected<std::shared_ptr<FileProjectIndex>, core::ProjectIndexError> load(std::filesystem::path file,
                                                                                         std::shared_ptr<const Clock> clock);

  std::optional<ProjectEntry> entry(const Uuid& id) const override;
  std::vector<ProjectEntry> entries() const override;
  std::expected<OpenedProject, core::ProjectIndexError> open(const std::filesystem::path& folder) override;
  std::expected<OpenedProject, core::ProjectIndexError> create(const std::filesystem::path& folder,
                                                               const std::string& name) override;
  std::expected<bool, core::ProjectIndexError> archive(const Uuid& id) override;
  std::expected<bool, core::ProjectIndexError> remove(const Uuid& id) override;

  FileProjectIndex(std::filesystem::path file, std::shared_ptr<const Clock> clock);

 private:
  std::expected<OpenedProject, core::ProjectIndexError> open_locked(const std::filesystem::path& folder,
                                                                    std::optional<std::string> name);
  std::expected<void, core::ProjectIndexError> save_locked() const;
  ProjectEntry resolved(const ProjectEntry& e) const;

  std::filesystem::path file_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::vector<ProjectEntry> projects_;  // stored statuses are Active or Archived
};

}  // namespace corvane::runtime
