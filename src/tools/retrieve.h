#pragma once
// Retrieve: brings back a tool result that was offloaded out of the context, one byte window at a time or
// as the numbered lines matching an RE2 pattern. A reference seen in another session's log is read from
// that session's store, through the context's cross-log access and within its scope.
//
// Loading, decoding and scanning all run on the blocking pool: a blob may be 512 MiB, and no I/O thread
// may be held by it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/tool_context.h"
#include "tools/tool.h"

namespace re2 {
class RE2;
}

namespace corvane::tools {

namespace retrieval {

// The largest window or match listing returned.
inline constexpr std::size_t kInlineCap = 47104;
// Kept back from the cap in pattern mode, so the listing body gets at most kInlineCap - kListingReserve.
inline constexpr std::size_t kListingReserve = 512;
inline constexpr std::uint32_t kDefaultMatches = 20;
inline constexpr std::uint32_t kMaxMatches = 100;

// The arguments after reading; out-of-range values have already fallen back to their defaults.
struct RetrieveRequest {
  std::string offload_ref;
  std::optional<std::string> agent;
  std::uint64_t offset = 0;
  std::size_t limit = kInlineCap;  // 1..kInlineCap
  std::optional<std::string> pattern;
  std::uint32_t max_matches = kDefaultMatches;  // 1..kMaxMatches
};

// The blob's bytes and the label of the session it came from, or the refusal text the model reads.
struct LoadedBlob {
  std::string bytes;
  std::optional<std::string> label;
};

nlohmann::json input_schema();

// Reads everything but `offload_ref`, which the caller sets; never refuses.
RetrieveRequest read_request(const nlohmann::json& args);

// From the own store without `agent`, else from the target's through the cross-log access. Blocking.
std::expected<LoadedBlob, std::string> load_blob(const std::string& offload_ref, const std::optional<std::string>& agent,
                                                 const std::optional<std::filesystem::path>& own_scope,
                                                 const std::shared_ptr<const core::CrossLogAccess>& cross_log);

// The numbered lines of `text` (valid UTF-8) the pattern matches, within the budget the limit leaves,
// and the footer counting every matching line; "No matching lines." when none matches.
std::string render_matches(std::string_view text, const re2::RE2& pattern, std::uint32_t max_matches,
                           std::size_t limit);

// The whole answer once the load is done: decode, then window or scan. Blocking (a full scan).
core::ToolResult answer(const RetrieveRequest& request, LoadedBlob blob);

}  // namespace retrieval

class Retrieve final : public Tool {
 public:
  Retrieve();

  std::string_view name() const override { return "Retrieve"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  nlohmann::json schema_;
};

}  // namespace corvane::tools
