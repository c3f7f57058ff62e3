#include "tools/record_memory_summary.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "tools/catalogue.h"
#include "tools/schemas.h"
#include "tools/text.h"

namespace corvane::tools {

namespace {

core::ToolError invalid(std::string detail) {
  return core::ToolError(core::ToolError::InvalidArguments{"RecordMemorySummary", std::move(detail)});
}

}  // namespace

RecordMemorySummary::RecordMemorySummary()
    : schema_(schema::record_memory_summary()) {}

std::string_view RecordMemorySummary::description() const { return catalogue::description("RecordMemorySummary"); }

core::GateSubject RecordMemorySummary::gate_subject(const nlohmann::json&) const {
  return {core::GateSubject::Nothing{}};
}

asio::awaitable<core::ToolResult> RecordMemorySummary::call(nlohmann::json args, const core::ToolContext&,
                                                            async::CancellationToken) const {
  std::string_view summary;
  if (args.is_object()) {
    if (auto it = args.find("summary"); it != args.end() && it->is_string()) {
      summary = utf8::trim_white_space(it->get_ref<const std::string&>());
    }
  }
  if (summary.empty()) co_return std::unexpected(invalid("missing or empty required string `summary`"));
  const std::size_t count = text::char_count(summary);
  if (count > kMaxChars) {
    co_return std::unexpected(invalid(fmt::format(
        "`summary` is {} characters \u2014 a digest must be concise (\u2264{} characters; aim for \u2264300 tokens). "
        "Condense it to the mission outcome, essential evidence, and unresolved blockers or follow-ups, then call "
        "again",
        count, kMaxChars)));
  }
  auto out = core::ToolOutput::inline_text(fmt::format(
      "Memory summary recorded ({} chars). It is retained when you finish \u2014 no need to repeat it in your answer.",
      count));
  out.memory_summary = std::string(summary);
  co_return out;
}

}  // namespace corvane::tools
