#pragma once
// The one error of every snapshot and rewind operation.
#include <string>
#include <system_error>

namespace corvane::snapshot {

struct SnapshotError {
  enum class Kind { Git, Io, PathClaimed, NoSuchSnapshot, OutsideWorkspace, NotTracked };

  Kind kind = Kind::Io;
  // Git: git's message. Io: the failure's own text. NoSuchSnapshot: the id. OutsideWorkspace: the path.
  std::string text;
  // Io only: the operating-system error behind the text.
  std::error_code code;
  // PathClaimed only.
  std::string agent;
  std::string path;

  static SnapshotError git(std::string message);
  static SnapshotError io(std::error_code ec);
  static SnapshotError io(std::error_code ec, std::string text);
  static SnapshotError path_claimed(std::string agent, std::string path);
  static SnapshotError no_such_snapshot(std::string id);
  static SnapshotError outside_workspace(std::string path);
  static SnapshotError not_tracked();

  // The whole rendered text, e.g. "git failed: fatal: ...".
  std::string message() const;
};

}  // namespace corvane::snapshot
