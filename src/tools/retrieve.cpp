#include "tools/retrieve.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "base/async/runtime.h"
#include "base/utf8.h"
#include "core/cross_log.h"
#include "events/offload.h"
#include "tools/catalogue.h"
#include "tools/tool_args.h"

namespace corvane::tools {

namespace retrieval {

namespace {

constexpr std::string_view kTool = "Retrieve";
constexpr std::string_view kClipMarker = " [line clipped]";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The nearest character boundary at or before `i` (i <= text.size()).
std::size_t boundary_back(std::string_view text, std::size_t i) {
  while (i > 0 && i < text.size() && is_continuation(text[i])) --i;
  return i;
}

// The nearest character boundary at or after `i`, or the text's length.
std::size_t boundary_forward(std::string_view text, std::uint64_t i) {
  if (i >= text.size()) return text.size();
  auto at = static_cast<std::size_t>(i);
  while (at < text.size() && is_continuation(text[at])) ++at;
  return at;
}

// An integral JSON number (an integer, or a float without a fractional part).
std::optional<double> integral(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d)) return d;
  }
  return std::nullopt;
}

const nlohmann::json* field(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> non_empty_string(const nlohmann::json& args, const char* key) {
  const nlohmann::json* v = field(args, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

nlohmann::json input_schema() {
  using nlohmann::json;
  auto text = [](std::string_view description) {
    return json{{"type", "string"}, {"description", description}};
  };
  auto integer = [](std::string description) { return json{{"type", "integer"}, {"description", std::move(description)}}; };
  json offset = integer("Byte position to start from. Defaults to 0 (the start).");
  offset["minimum"] = 0;
  json limit = integer(fmt::format(
      "Maximum bytes to return, capped at {}. Defaults to the cap \u2014 the largest window that stays inline; pass a "
      "smaller value to sample less. In `pattern` mode this is the byte budget for the rendered matching lines "
      "instead.",
      kInlineCap));
  limit["minimum"] = 1;
  json max_matches = integer("Maximum matching lines to return in pattern mode (default 20, maximum 100).");
  max_matches["minimum"] = 1;
  max_matches["maximum"] = 100;
  return json{
      {"type", "object"},
      {"properties",
       {{"offload_ref", text("The `blake3-\u2026` reference shown with an offloaded result.")},
        {"agent",
         text("Handle of the session whose offloaded result this is \u2014 required when the ref came from inspecting "
              "ANOTHER session's log (stores are per session); omit for your own results. Same scope as "
              "InspectLog's `agent`.")},
        {"offset", std::move(offset)},
        {"limit", std::move(limit)},
        {"pattern", text(catalogue::kRetrievePatternDescription)},
        {"max_matches", std::move(max_matches)}}},
      {"required", {"offload_ref"}}};
}

RetrieveRequest read_request(const nlohmann::json& args) {
  RetrieveRequest r;
  r.agent = non_empty_string(args, "agent");
  r.pattern = non_empty_string(args, "pattern");
  if (const nlohmann::json* v = field(args, "offset")) {
    // Only a JSON integer counts here: 3.0 is a float and falls back like any other value.
    if (v->is_number_unsigned()) {
      r.offset = v->get<std::uint64_t>();
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      r.offset = static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
  }
  if (const nlohmann::json* v = field(args, "limit")) {
    if (auto n = integral(*v); n && *n >= 1 && *n < static_cast<double>(kInlineCap)) r.limit = static_cast<std::size_t>(*n);
  }
  if (const nlohmann::json* v = field(args, "max_matches")) {
    if (auto n = integral(*v); n && *n >= 1) {
      r.max_matches = *n > kMaxMatches ? kMaxMatches : static_cast<std::uint32_t>(*n);
    }
  }
  return r;
}

std::expected<LoadedBlob, std::string> load_blob(const std::string& offload_ref, const std::optional<std::string>& agent,
                                                 const std::optional<std::filesystem::path>& own_scope,
                                                 const std::shared_ptr<const core::CrossLogAccess>& cross_log) {
  std::filesystem::path scope;
  std::optional<std::string> label;
  if (!agent) {
    if (!own_scope) {
      return std::unexpected(std::string(
          "no offloaded results are available in this session \u2014 nothing to retrieve"));
    }
    scope = *own_scope;
  } else {
    if (!cross_log) {
      return std::unexpected(std::string(
          "cross-log retrieval isn't available in this session \u2014 omit `agent` to read your own offloaded "
          "results"));
    }
    auto target = cross_log->open(*agent);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!target->offload_scope) {
      return std::unexpected(fmt::format(
          "`{}`'s offloaded result bodies are not available from this session \u2014 only the previews on its log "
          "remain (InspectLog shows them)",
          *agent));
    }
    scope = std::move(*target->offload_scope);
    label = std::move(target->label);
  }
  auto bytes = events::offload::load(scope, offload_ref);
  if (!bytes) return std::unexpected(fmt::format("could not retrieve `{}`: {}", offload_ref, bytes.error().message()));
  return LoadedBlob{std::move(*bytes), std::move(label)};
}

std::string render_matches(std::string_view text, const re2::RE2& pattern, std::uint32_t max_matches,
                           std::size_t limit) {
  const std::uint32_t shown_limit = std::clamp<std::uint32_t>(max_matches, 1, kMaxMatches);
  const std::size_t cap = std::min(limit, kInlineCap);
  const std::size_t budget = cap < kListingReserve ? 0 : cap - kListingReserve;

  std::string listing;
  std::uint64_t total = 0;
  std::uint32_t shown = 0;
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, stop - pos);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    ++number;

    // Each line on its own, so `^` and `$` anchor at its ends and no match spans two lines.
    if (!pattern.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, nullptr, 0))
      continue;
    ++total;
    if (shown >= shown_limit || listing.size() >= budget) continue;
    const std::string prefix = fmt::format("{}:", number);
    const std::size_t separator = listing.empty() ? 0 : 1;
    const std::size_t used = listing.size() + separator + prefix.size();
    if (used >= budget) continue;  // no room above 0: counted, not shown
    const std::size_t room = budget - used;
    if (separator) listing += '\n';
    listing += prefix;
    if (line.size() > room) {
      listing += line.substr(0, boundary_back(line, room));
      listing += kClipMarker;
    } else {
      listing += line;
    }
    ++shown;
  }
  if (total == 0) return "No matching lines.";
  return fmt::format("{}\n\n(Showing {} of {} matching lines from {} total bytes.)", listing, shown, total,
                     text.size());
}

core::ToolResult answer(const RetrieveRequest& request, LoadedBlob blob) {
  const std::string text = utf8::lossy(std::move(blob.bytes));
  const std::string header = blob.label ? fmt::format("[{}]\n\n", *blob.label) : std::string();
  if (text.empty()) return core::ToolOutput::inline_text(header + "(the retrieved result is empty)");

  if (request.pattern) {
    re2::RE2 re(*request.pattern, re2::RE2::Quiet);
    if (!re.ok()) {
      return std::unexpected(core::ToolError(core::ToolError::InvalidArguments{
          std::string(kTool), fmt::format("invalid `pattern` regular expression: {}", re.error())}));
    }
    return core::ToolOutput::inline_text(header + render_matches(text, re, request.max_matches, request.limit));
  }

  const std::size_t total = text.size();
  const std::size_t start = boundary_forward(text, request.offset);
  std::size_t end = start + std::min(request.limit, total - start);
  end = end < total ? boundary_back(text, end) : total;
  if (start >= end) {
    return core::ToolOutput::failed(fmt::format(
        "offset {} is at or past the end of the {}-byte result (valid offsets are 0..{})", start, total, total));
  }
  const std::string footer =
      end < total ? fmt::format("(Showing {} bytes from offset {} of {} total. Use offset={} to continue.)", end - start,
                                start, total, end)
                  : fmt::format("(End of result \u2014 {} bytes total.)", total);
  return core::ToolOutput::inline_text(
      fmt::format("{}{}\n\n{}", header, std::string_view(text).substr(start, end - start), footer));
}

}  // namespace retrieval

Retrieve::Retrieve() : schema_(retrieval::input_schema()) {}

std::string_view Retrieve::description() const { return catalogue::description("Retrieve"); }

core::GateSubject Retrieve::gate_subject(const nlohmann::json&) const { return {core::GateSubject::Nothing{}}; }

asio::awaitable<core::ToolResult> Retrieve::call(nlohmann::json args, const core::ToolContext& ctx,
                                                 async::CancellationToken cancel) const {
  if (cancel.is_cancelled()) co_return std::unexpected(core::ToolError(core::ToolError::Cancelled{"Retrieve", {}}));
  auto ref = tool_args::require_str(args, "offload_ref", "Retrieve");
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  retrieval::RetrieveRequest request = retrieval::read_request(args);
  request.offload_ref = std::string(*ref);

  auto job = [request = std::move(request), own = ctx.offload_scope, access = ctx.cross_log]() -> core::ToolResult {
    auto blob = retrieval::load_blob(request.offload_ref, request.agent, own, access);
    if (!blob) return core::ToolOutput::failed(std::move(blob.error()));
    return retrieval::answer(request, std::move(*blob));
  };
  std::string failure;
  try {
    auto work = async::run_blocking(std::move(job));
    core::ToolResult result = co_await std::move(work);
    co_return result;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(core::ToolError(
      core::ToolError::DispatchFailed{"Retrieve", fmt::format("retrieval task failed: {}", failure)}));
}

}  // namespace corvane::tools
