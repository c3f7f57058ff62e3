#pragma once
// Small records that payloads carry without being payloads themselves: to-do entries, recalled memories,
// web citations, the design a committed artifact came from, offloaded blobs, a workflow's own working
// copy, and a change of a project's lifecycle.
//
// Each record is written as an object with its keys in declaration order and read by the record rules of
// the wire JSON kit (keys in any order, unknown keys skipped, repeats refused, the array form accepted).
// Folder, branch and blob names are carried as data only: nothing here looks at the file system.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/compact_string.h"
#include "base/json/codec.h"
#include "events/enums.h"

namespace corvane::events {

// One entry of an agent's to-do list; the list is always replaced whole.
struct TodoItem {
  std::string content;  // imperative form
  TodoStatus status{};
  std::string active_form;  // present-continuous form, shown while in progress

  static const json::RecordDesc& json_record();
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

// One memory entry a recall brought back, copied from the memory store's record.
struct RecalledHit {
  std::int64_t entry_id = 0;
  std::string content;
  CompactString tier;
  CompactString scope;
  std::optional<CompactString> category;
  CompactString actor_role;
  std::optional<std::string> prompt_source;  // a prompt-source tag, kept as text
  CompactString kind;
  std::int64_t event_ts_micros = 0;

  static const json::RecordDesc& json_record();
  friend bool operator==(const RecalledHit&, const RecalledHit&) = default;
};

// One source cited by a web search.
struct UrlCitation {
  CompactString url;  // not checked as an address
  std::string title;

  static const json::RecordDesc& json_record();
  friend bool operator==(const UrlCitation&, const UrlCitation&) = default;
};

// Where a committed design artifact was taken from: re-folding the designer's log up to `design_seq`
// reproduces it.
struct DesignSource {
  CompactString designer;
  std::int64_t design_seq = 0;

  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignSource&, const DesignSource&) = default;
};

// A blob in a scope's offload store. `offload_ref` is taken as read; its form is checked when the blob is
// loaded, not here.
struct OffloadRef {
  std::string offload_ref;  // "blake3-" + 64 lower-case hex digits
  std::uint64_t size_bytes = 0;
  std::string preview;

  static const json::RecordDesc& json_record();
  friend bool operator==(const OffloadRef&, const OffloadRef&) = default;
};

// The separate git working copy a workflow works in.
struct IsolatedWorkflowWorkspace {
  CompactString worktree_dir;
  CompactString branch;
  CompactString target_branch;
  CompactString base_commit;

  static const json::RecordDesc& json_record();
  friend bool operator==(const IsolatedWorkflowWorkspace&, const IsolatedWorkflowWorkspace&) = default;
};

// One change of a project's lifecycle, externally tagged.
struct ProjectLifecycleTransition {
  struct Created {
    std::string name;
    CompactString path;  // the project's folder
    friend bool operator==(const Created&, const Created&) = default;
  };
  struct Archived {
    friend bool operator==(const Archived&, const Archived&) = default;
  };
  struct Unarchived {
    friend bool operator==(const Unarchived&, const Unarchived&) = default;
  };
  struct Deleted {
    friend bool operator==(const Deleted&, const Deleted&) = default;
  };
  std::variant<Created, Archived, Unarchived, Deleted> v;

  static const json::DataEnumDesc& json_data_enum();
  friend bool operator==(const ProjectLifecycleTransition&, const ProjectLifecycleTransition&) = default;
};

}  // namespace corvane::events
