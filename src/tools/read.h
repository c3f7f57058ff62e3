#pragma once
// Read: a window of a UTF-8 text file's lines in numbered form. The whole file is always read once,
// front to back, so that the line count, the UTF-8 check and the BLAKE3 digest of the read record
// cover all of it; only the window's bytes are kept. Reads are not confined to the workspace.
//
// The body is blocking file work; call() runs it as one job on the blocking pool, which watches the
// cancellation token between chunks.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/tool.h"

namespace corvane::tools {

namespace read {

inline constexpr std::size_t kChunkBytes = 65536;
inline constexpr std::size_t kSampleBytes = 8192;
inline constexpr std::size_t kMaxWindowBytes = 10485760;
inline constexpr std::size_t kOutputBudgetBytes = 51200;
inline constexpr std::size_t kLineBudgetChars = 2000;
inline constexpr std::uint64_t kDefaultLimit = 2000;

nlohmann::json input_schema();

// `offset` and `limit` as a call reads them: odd values fall back, never refuse.
std::uint64_t offset_arg(const nlohmann::json& args);
std::uint64_t limit_arg(const nlohmann::json& args);

// Positive when the sample holds a zero byte or more than 30 % control bytes (1-8, 14-31).
bool looks_binary(std::string_view sample);

// UTF-8 validation across chunk borders: a character cut by a chunk's end is carried to the next.
class Utf8StreamCheck {
 public:
  // False at the first ill-formed sequence.
  bool feed(std::string_view chunk);
  // True when the bytes fed so far end inside a character.
  bool ends_inside() const { return carry_len_ != 0; }

 private:
  char carry_[3] = {};
  std::size_t carry_len_ = 0;
};

struct RenderedWindow {
  std::string text;
  std::uint64_t first_line = 1;
  std::uint64_t last_line = 0;  // the last line shown
  std::uint64_t total = 0;
  bool truncated = false;  // the output budget stopped the rendering
};

// Numbers the window's lines from `offset` and renders them within the output budget.
RenderedWindow render_window(std::string_view window, std::uint64_t offset, std::uint64_t total);
// The closing note in parentheses: truncated, more lines, or the end of the file.
std::string footer(const RenderedWindow& rendered);
// `text` with a heads-up appended when another agent holds `canonical_path` for editing.
std::string claim_heads_up(std::string text, const std::filesystem::path& canonical_path,
                           const core::ToolContext& ctx);

// The whole call, blocking.
core::ToolResult execute(const nlohmann::json& args, const core::ToolContext& ctx,
                         const async::CancellationToken& cancel);

}  // namespace read

class ReadTool final : public Tool {
 public:
  ReadTool();

  std::string_view name() const override { return "Read"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  nlohmann::json schema_;
};

}  // namespace corvane::tools
