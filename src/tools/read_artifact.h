#pragma once
// ReadArtifact: reads an input of the calling session's workflow phase, the artifact an earlier phase
// produced under a kind. The tool only checks for `kind`; the reader it is built with knows the
// session's workflow and project and does the reading and every refusal.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>

#include "tools/tool.h"

namespace corvane::tools {

// Reads a workflow artifact for a session. Shared by the session's tool set; serves concurrent calls.
class ArtifactReader {
 public:
  virtual ~ArtifactReader() = default;
  // The artifact's text, or the refusal message the model reads. `kind` is as the model wrote it.
  virtual asio::awaitable<std::expected<std::string, std::string>> read(const core::ToolContext& ctx,
                                                                        std::string kind) const = 0;
};

class ReadArtifact final : public Tool {
 public:
  explicit ReadArtifact(std::shared_ptr<const ArtifactReader> reader);

  std::string_view name() const override { return "ReadArtifact"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // A missing or non-string `kind` is a failed output ("ReadArtifact rejected: `kind` is required"); the
  // reader's text is the result, its refusal a failed output with exactly its message.
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  std::shared_ptr<const ArtifactReader> reader_;
  nlohmann::json schema_;
};

}  // namespace corvane::tools
