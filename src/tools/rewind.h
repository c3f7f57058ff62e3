#pragma once
// Rewind: lists the project worktree's snapshot timeline, previews what a restore would discard and
// restores after a two-step confirmation. The token of the second step is derived from the diff the
// first showed, and recomputed from the worktree as it is then: a changed worktree gives a new token,
// so nothing is restored that the agent has not seen. All file work goes through the Rewinder.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "snapshot/rewinder.h"
#include "tools/tool.h"

namespace corvane::tools {

namespace rewind {

nlohmann::json input_schema();

// The timeline, newest row first, or "No snapshots yet — nothing to rewind to.".
std::string render_timeline(std::span<const snapshot::TimelineEntry> rows);

enum class Wording : std::uint8_t { Preview, Applied };
std::string render_changes(std::string_view target, const snapshot::RewindScope& scope,
                           std::span<const snapshot::ChangedPath> changes, Wording wording);

// 12 lower-case hex digits: the first 6 bytes of BLAKE3 over the target, the scope and every change's
// path, kind and line counts, one line each.
std::string confirm_token(std::string_view target, const snapshot::RewindScope& scope,
                          std::span<const snapshot::ChangedPath> changes);

// The model's text for a failure of the rewinder.
std::string describe_error(const snapshot::SnapshotError& error);

}  // namespace rewind

class Rewind final : public Tool {
 public:
  explicit Rewind(std::shared_ptr<snapshot::Rewinder> rewinder);

  std::string_view name() const override { return "Rewind"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  // A rewind apply when `action` is exactly "apply" (its first step too), else nothing.
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  std::shared_ptr<snapshot::Rewinder> rewinder_;
  nlohmann::json schema_;
};

}  // namespace corvane::tools
