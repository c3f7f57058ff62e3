#pragma once
// What one tool call hands back to the session: the result body the model sees, and the effects the
// session applies (files read and written, the to-do list, design edits, compaction requests...).
// The tool registry fills it; the turn loop and the session's own state read it.
//
// Outcomes the loop acts on itself (an unknown tool, a refused call, questions for the user...) are not an
// output but the call's ToolError (core/tool_error.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/hash.h"
#include "events/carried_records.h"
#include "events/enums.h"

namespace corvane::core {

struct ToolBody {
  struct Inline {
    std::string text;
    friend bool operator==(const Inline&, const Inline&) = default;
  };
  // The result lives in a spill file; the loop stores it in the offload store.
  struct Spilled {
    std::filesystem::path path;
    std::uint64_t size_bytes = 0;
    friend bool operator==(const Spilled&, const Spilled&) = default;
  };

  std::variant<Inline, Spilled> value;

  friend bool operator==(const ToolBody&, const ToolBody&) = default;
};

// The one file a call wrote. Either fingerprint is absent where there was no file before or after.
struct FileWrite {
  std::string path;
  std::optional<hash::Digest32> prev_hash;
  std::optional<hash::Digest32> next_hash;
  events::FileChangeKind kind{};
  friend bool operator==(const FileWrite&, const FileWrite&) = default;
};

// A file the call read, with the fingerprint of what it saw.
struct FileRead {
  std::string path;
  hash::Digest32 fingerprint{};
  friend bool operator==(const FileRead&, const FileRead&) = default;
};

// The three states of the session's notes list that a call may set: leave it, clear it, or replace it.
struct ListEffect {
  struct Unchanged {
    friend bool operator==(const Unchanged&, const Unchanged&) = default;
  };
  struct Clear {
    friend bool operator==(const Clear&, const Clear&) = default;
  };
  struct Replace {
    std::vector<std::string> items;
    friend bool operator==(const Replace&, const Replace&) = default;
  };
  std::variant<Unchanged, Clear, Replace> v;
  friend bool operator==(const ListEffect&, const ListEffect&) = default;
};

struct ToolOutput {
  ToolBody body;
  std::optional<FileWrite> file_write;
  std::optional<FileRead> file_read;
  std::optional<std::vector<events::TodoItem>> todo_items;  // the new list, replacing the old whole
  std::optional<std::string> context_note;                  // injected after the result
  // Present means the call failed; a failed output carries its whole message here and as Inline text.
  std::optional<std::string> failure_reason;
  std::optional<std::string> revealed_node;
  bool opens_design_document = false;
  bool requests_compaction = false;
  std::optional<std::filesystem::path> working_directory;  // the session's new working directory
  std::optional<std::string> memory_summary;  // the run's retained memory digest (RecordMemorySummary)
  // Guidance the loop adds to the context after the result (a loaded skill's instructions).
  std::optional<std::string> instructions;
  std::optional<std::string> compaction_handoff;
  ListEffect notes;

  static ToolOutput inline_text(std::string text);
  // A failed call: the message is both the body and the failure reason.
  static ToolOutput failed(std::string message);

  bool is_failure() const { return failure_reason.has_value(); }

  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

}  // namespace corvane::core
