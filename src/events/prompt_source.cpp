#include "events/prompt_source.h"

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::events {

namespace {

using json::field;
using json::record;

constexpr json::FieldDesc kOperatorFields[] = {field<&PromptSource::Operator::channel>("channel")};
constexpr json::RecordDesc kOperator = record("struct variant PromptSource::Operator", kOperatorFields);

constexpr json::FieldDesc kAgentFields[] = {
    field<&PromptSource::Agent::handle>("handle"),
    field<&PromptSource::Agent::role>("role"),
};
constexpr json::RecordDesc kAgent =
    record("struct variant PromptSource::Agent", kAgentFields);

constexpr json::FieldDesc kCorvaneFields[] = {
    field<&PromptSource::Corvane::reason>("reason"),
    field<&PromptSource::Corvane::accountable_agent>("accountable_agent"),
};
constexpr json::RecordDesc kCorvane = record("struct variant PromptSource::Corvane", kCorvaneFields);

constexpr std::string_view kPromptSourceNames[] = {"Operator", "Agent", "Corvane"};
constexpr json::VariantDesc kPromptSourceVariants[] = {
    json::struct_variant("Operator", kOperator),
    json::struct_variant("Agent", kAgent),
    json::struct_variant("Corvane", kCorvane),
};
constexpr json::DataEnumDesc kPromptSource =
    json::data_enum<&PromptSource::v>(json::EnumDesc{"PromptSource", kPromptSourceNames}, kPromptSourceVariants);

constexpr std::string_view kOperatorPrefix = "operator:";
constexpr std::string_view kAgentPrefix = "agent:";
constexpr std::string_view kCorvanePrefix = "corvane:";
constexpr std::string_view kForMarker = ":for:";

std::optional<WakeReason> wake_reason_named(std::string_view text) {
  for (std::size_t i = 0; i < WakeReason::kCount; ++i) {
    const WakeReason reason = WakeReason::from_index(i);
    if (reason.as_str() == text) return reason;
  }
  return std::nullopt;
}

}  // namespace

const json::DataEnumDesc& PromptSource::json_data_enum() { return kPromptSource; }

std::string PromptSource::label() const {
  struct Label {
    std::string operator()(const Operator& o) const {
      // The desktop channel reads "desktop" whatever its identifier; the comparison is exact.
      const std::string_view shown = o.channel == kDesktopChannel ? std::string_view("desktop") : o.channel.view();
      return "operator (" + std::string(shown) + ")";
    }
    std::string operator()(const Agent& a) const {
      return a.handle.str() + " (" + std::string(a.role.as_str()) + ")";
    }
    std::string operator()(const Corvane& c) const {
      std::string out = "corvane (";
      out += c.reason.as_str();
      if (c.accountable_agent) {
        out += ", for ";
        out += c.accountable_agent->view();
      }
      out += ')';
      return out;
    }
  };
  return std::visit(Label{}, v);
}

std::string PromptSource::from_header() const { return "From: " + label(); }

CompactString PromptSource::tag() const {
  struct Tag {
    std::string operator()(const Operator& o) const { return std::string(kOperatorPrefix) + o.channel.str(); }
    std::string operator()(const Agent& a) const {
      return std::string(kAgentPrefix) + a.handle.str() + ":" + std::string(a.role.as_str());
    }
    std::string operator()(const Corvane& c) const {
      std::string out(kCorvanePrefix);
      out += c.reason.as_str();
      if (c.accountable_agent) {
        out += kForMarker;
        out += c.accountable_agent->view();
      }
      return out;
    }
  };
  return CompactString(std::visit(Tag{}, v));
}

std::optional<PromptSource> PromptSource::parse_tag(std::string_view text) {
  if (text.size() < 6) return std::nullopt;
  if (text.starts_with(kOperatorPrefix)) {
    return PromptSource{Operator{CompactString(text.substr(kOperatorPrefix.size()))}};
  }
  if (text.starts_with(kAgentPrefix)) {
    const std::string_view rest = text.substr(kAgentPrefix.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto role = AgentRole::from_name(rest.substr(colon + 1));
    if (!role) return std::nullopt;
    return PromptSource{Agent{CompactString(rest.substr(0, colon)), *role}};
  }
  if (text.starts_with(kCorvanePrefix)) {
    const std::string_view rest = text.substr(kCorvanePrefix.size());
    const std::size_t marker = rest.find(kForMarker);
    auto reason = wake_reason_named(marker == std::string_view::npos ? rest : rest.substr(0, marker));
    if (!reason) return std::nullopt;
    Corvane c{*reason, std::nullopt};
    if (marker != std::string_view::npos) c.accountable_agent = CompactString(rest.substr(marker + kForMarker.size()));
    return PromptSource{std::move(c)};
  }
  return std::nullopt;
}

std::string PromptSource::label_from_tag(std::string_view text) {
  auto source = parse_tag(text);
  return source ? source->label() : std::string(text);
}

}  // namespace corvane::events
