#include "snapshot/error.h"

#include <utility>

namespace corvane::snapshot {

SnapshotError SnapshotError::git(std::string message) {
  SnapshotError e;
  e.kind = Kind::Git;
  e.text = std::move(message);
  return e;
}

SnapshotError SnapshotError::io(std::error_code ec) { return io(ec, ec.message()); }

SnapshotError SnapshotError::io(std::error_code ec, std::string text) {
  SnapshotError e;
  e.kind = Kind::Io;
  e.code = ec;
  e.text = std::move(text);
  return e;
}

SnapshotError SnapshotError::path_claimed(std::string agent, std::string path) {
  SnapshotError e;
  e.kind = Kind::PathClaimed;
  e.agent = std::move(agent);
  e.path = std::move(path);
  return e;
}

SnapshotError SnapshotError::no_such_snapshot(std::string id) {
  SnapshotError e;
  e.kind = Kind::NoSuchSnapshot;
  e.text = std::move(id);
  return e;
}

SnapshotError SnapshotError::outside_workspace(std::string path) {
  SnapshotError e;
  e.kind = Kind::OutsideWorkspace;
  e.text = std::move(path);
  return e;
}

SnapshotError SnapshotError::not_tracked() {
  SnapshotError e;
  e.kind = Kind::NotTracked;
  return e;
}

std::string SnapshotError::message() const {
  switch (kind) {
    case Kind::Git:
      return "git failed: " + text;
    case Kind::Io:
      return "snapshot io error: " + text;
    case Kind::PathClaimed:
      return "`" + path + "` is being edited by `" + agent + "`";
    case Kind::NoSuchSnapshot:
      return "no such snapshot: " + text;
    case Kind::OutsideWorkspace:
      return "path is outside the project workspace: " + text;
    case Kind::NotTracked:
      return "not a snapshot-tracked project";
  }
  return text;
}

}  // namespace corvane::snapshot
