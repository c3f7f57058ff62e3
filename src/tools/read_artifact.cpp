#include "tools/read_artifact.h"

#include <utility>

#include "tools/catalogue.h"
#include "tools/schemas.h"

namespace corvane::tools {

ReadArtifact::ReadArtifact(std::shared_ptr<const ArtifactReader> reader)
    : reader_(std::move(reader)), schema_(schema::read_artifact()) {}

std::string_view ReadArtifact::description() const { return catalogue::description("ReadArtifact"); }

core::GateSubject ReadArtifact::gate_subject(const nlohmann::json&) const { return {core::GateSubject::Nothing{}}; }

asio::awaitable<core::ToolResult> ReadArtifact::call(nlohmann::json args, const core::ToolContext& ctx,
                                                     async::CancellationToken) const {
  std::string kind;
  bool given = false;
  if (args.is_object()) {
    if (auto it = args.find("kind"); it != args.end() && it->is_string()) {
      kind = it->get<std::string>();
      given = true;
    }
  }
  if (!given) co_return core::ToolOutput::failed("ReadArtifact rejected: `kind` is required");
  const std::shared_ptr<const ArtifactReader> reader = reader_;
  auto reading = reader->read(ctx, std::move(kind));
  auto text = co_await std::move(reading);
  if (!text) co_return core::ToolOutput::failed(std::move(text.error()));
  co_return core::ToolOutput::inline_text(std::move(*text));
}

}  // namespace corvane::tools
