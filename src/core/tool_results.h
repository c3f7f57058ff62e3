#pragma once
// What the loop writes for one tool call besides the call itself: its result (inline, or in the offload
// store with a head in the row), a failed result with its short reason code, a note injected into the
// model's context, and the failure hooks' note. Every append goes through Session::append_event.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/cancellation.h"
#include "core/run_error.h"

namespace corvane::core {

struct Session;
struct ToolContext;
struct ToolOutput;
class ToolError;

namespace run {

// Results up to this many bytes go into the row; longer ones, and every spilled one, into the offload
// store with a head of at most this many bytes.
inline constexpr std::size_t kInlineResultLimit = 51'200;

// A spill file's first kInlineResultLimit bytes as text: a character cut at the end is dropped, any other
// invalid byte becomes U+FFFD; a file that cannot be read gives an empty text.
std::string spill_head(const std::filesystem::path& path);

// Records `output`'s Inline or Spilled body against `caused_by`, failed with `output.failure_reason`
// when it has one. Returns the head read from a spill file (none for an inline body). A store failure is
// an Offload RunError and nothing is appended. `session` and `output` must outlive the await.
asio::awaitable<std::expected<std::optional<std::string>, RunError>> record_tool_result(std::int64_t caused_by,
                                                                                       Session* session,
                                                                                       const ToolOutput* output);

// Records `text` as an inline result failed with `code` ("tool_not_available", "dispatch_error"...).
asio::awaitable<std::expected<void, RunError>> record_failed_result(std::string text, Session* session, std::string code,
                                                                    std::int64_t caused_by);

// Appends `context.injected` {caused_by, text} unless `text` is absent or empty.
asio::awaitable<std::expected<void, RunError>> inject_context(Session* session, std::int64_t caused_by,
                                                              std::optional<std::string> text);

// The failure hooks' note on a call that failed or was refused with `failure`; none without hooks.
// Everything handed over must outlive the await.
asio::awaitable<std::optional<std::string>> post_tool_use_failure_hook(Session* session, std::string_view name,
                                                                       const nlohmann::json* args,
                                                                       const ToolContext* ctx, const ToolError* failure,
                                                                       async::CancellationToken cancel);

}  // namespace run

}  // namespace corvane::core
