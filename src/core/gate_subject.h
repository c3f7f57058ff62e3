#pragma once
// What one tool call touches, as its tool describes it from the arguments alone, for the permission
// gate, the read-before-write check and file claims.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::core {

enum class ShellKind : std::uint8_t { Bash, PowerShell };

struct ShellCommand {
  std::string command;  // the whole command text
  ShellKind kind = ShellKind::Bash;
  friend bool operator==(const ShellCommand&, const ShellCommand&) = default;
};

struct GateSubject {
  // No permission needed, no claim.
  struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
  };
  // Path texts exactly as the arguments give them, not resolved.
  struct ReadPaths {
    std::vector<std::string> paths;
    friend bool operator==(const ReadPaths&, const ReadPaths&) = default;
  };
  struct WritePaths {
    std::vector<std::string> paths;
    friend bool operator==(const WritePaths&, const WritePaths&) = default;
  };
  struct RewindApply {
    friend bool operator==(const RewindApply&, const RewindApply&) = default;
  };
  // The call changes agents or the system in a way no path or command describes; no file claim.
  struct OpaqueSideEffect {
    friend bool operator==(const OpaqueSideEffect&, const OpaqueSideEffect&) = default;
  };
  struct Described {
    std::string summary;
    std::optional<ShellCommand> shell;
    friend bool operator==(const Described&, const Described&) = default;
  };

  std::variant<Nothing, ReadPaths, WritePaths, RewindApply, OpaqueSideEffect, Described> value;

  friend bool operator==(const GateSubject&, const GateSubject&) = default;
};

}  // namespace corvane::core
