#include "core/tool_results.h"

#include <fstream>
#include <utility>

#include "base/try.h"
#include "base/utf8.h"
#include "core/frame.h"
#include "core/session.h"
#include "core/tool_hooks.h"
#include "core/tool_output.h"
#include "events/event_payload.h"
#include "events/offload.h"

namespace corvane::core::run {

namespace {

using Done = std::expected<void, RunError>;

events::ToolStatus status_of(const std::optional<std::string>& failure) {
  if (failure) return events::ToolStatus{events::ToolStatus::Failed{CompactString(*failure)}};
  return events::ToolStatus{events::ToolStatus::Ok{}};
}

}  // namespace

std::string spill_head(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes(kInlineResultLimit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return {};
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // A sequence that is only cut short by the limit would decode as invalid: leave it out first.
  std::size_t end = bytes.size();
  for (int back = 0; back < 3 && end > 0; ++back) {
    const auto b = static_cast<unsigned char>(bytes[end - 1]);
    if ((b & 0xC0) == 0x80) {
      --end;
      continue;
    }
    if (b >= 0xC0) {
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (bytes.size() - (end - 1) < need) bytes.resize(end - 1);
    }
    break;
  }
  return utf8::lossy(std::move(bytes));
}

asio::awaitable<std::expected<std::optional<std::string>, RunError>> record_tool_result(std::int64_t caused_by,
                                                                                       Session* session,
                                                                                       const ToolOutput* output) {
  const auto status = status_of(output->failure_reason);
  if (const auto* text = std::get_if<ToolBody::Inline>(&output->body.value)) {
    if (text->text.size() <= kInlineResultLimit) {
      auto op = session->append_event(
          events::EventPayload{events::payload::ToolResultAppended{caused_by, text->text, status}});
      CO_TRY(co_await std::move(op));
      co_return std::optional<std::string>{};
    }
    auto stored = events::offload::store_bytes(session->scope_dir, text->text);
    if (!stored) co_return std::unexpected(RunError(RunError::Offload{std::move(stored.error())}));
    std::string head(frame::cut_on_boundary(text->text, kInlineResultLimit));
    auto op = session->append_event(events::EventPayload{
        events::payload::ToolResultOffloaded{caused_by, std::move(*stored), status, std::move(head)}});
    CO_TRY(co_await std::move(op));
    co_return std::optional<std::string>{};
  }
  const auto& spilled = std::get<ToolBody::Spilled>(output->body.value);
  std::string head = spill_head(spilled.path);
  auto stored = events::offload::store_file(session->scope_dir, spilled.path, spilled.size_bytes);
  if (!stored) co_return std::unexpected(RunError(RunError::Offload{std::move(stored.error())}));
  auto op = session->append_event(
      events::EventPayload{events::payload::ToolResultOffloaded{caused_by, std::move(*stored), status, head}});
  CO_TRY(co_await std::move(op));
  co_return std::optional<std::string>(std::move(head));
}

asio::awaitable<Done> record_failed_result(std::string text, Session* session, std::string code, std::int64_t caused_by) {
  ToolOutput output = ToolOutput::inline_text(std::move(text));
  output.failure_reason = std::move(code);
  auto op = record_tool_result(caused_by, session, &output);
  CO_TRY(co_await std::move(op));
  co_return Done{};
}

asio::awaitable<Done> inject_context(Session* session, std::int64_t caused_by, std::optional<std::string> text) {
  if (!text || text->empty()) co_return Done{};
  auto op = session->append_event(events::EventPayload{events::payload::ContextInjected{caused_by, std::move(*text)}});
  CO_TRY(co_await std::move(op));
  co_return Done{};
}

asio::awaitable<std::optional<std::string>> post_tool_use_failure_hook(Session* session, std::string_view name,
                                                                       const nlohmann::json* args,
                                                                       const ToolContext* ctx, const ToolError* failure,
                                                                       async::CancellationToken cancel) {
  if (!session->hooks || !session->hooks->runs_post_hooks()) co_return std::nullopt;
  auto op = session->hooks->post_tool_use_failure(name, *args, *ctx, *failure, std::move(cancel));
  co_return co_await std::move(op);
}

}  // namespace corvane::core::run
