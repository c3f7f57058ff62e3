#include "runtime/delivery.h"

#include "base/clock.h"
#include "base/debug_text.h"

namespace corvane::runtime {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using debug_text::quoted;

core::IngressKind::Ruling ruling_of(events::AdjudicationDecision verdict, std::uint64_t escalation_seq,
                                   events::RulerProvenance ruler) {
  core::IngressKind::Ruling r;
  r.ruler = std::move(ruler);
  r.escalation_seq = escalation_seq;
  r.resolution.v = events::RulingResolution::Adjudication{verdict};
  return r;
}

}  // namespace

std::string DeliveryError::message() const {
  return std::visit(
      Overloaded{
          [](const NoSuchSession& e) { return "no standing session answers to handle " + e.handle.str(); },
          [](const Closed& e) { return "session " + e.handle.str() + " is shutting down; its ingress is closed"; },
          [](const Frozen& e) {
            return "session " + e.handle.str() +
                   " is frozen awaiting an operator ruling; resolve the escalation to continue";
          },
          [](const WakeFailed& e) {
            return "dormant session " + e.handle.str() + " could not be woken to receive the input";
          },
          [](const Refused& e) { return e.text; },
      },
      v);
}

std::optional<error_chain::ErrorRef> DeliveryError::cause() const {
  if (const auto* w = std::get_if<WakeFailed>(&v)) return error_chain::ErrorRef(w->source);
  return std::nullopt;
}

std::string DeliveryError::debug() const {
  return std::visit(Overloaded{
                        [](const NoSuchSession& e) { return "NoSuchSession(" + quoted(e.handle.view()) + ")"; },
                        [](const Closed& e) { return "Closed(" + quoted(e.handle.view()) + ")"; },
                        [](const Frozen& e) { return "Frozen(" + quoted(e.handle.view()) + ")"; },
                        [](const WakeFailed& e) {
                          return "WakeFailed { handle: " + quoted(e.handle.view()) +
                                 ", source: " + quoted(error_chain::render(e.source)) + " }";
                        },
                        [](const Refused& e) { return "Refused(" + quoted(e.text) + ")"; },
                    },
                    v);
}

core::IngressInput turn_input(const Clock& clock, events::PromptSource source, std::string text) {
  return core::IngressInput::prompt(clock, std::move(source), std::move(text), {});
}

core::IngressInput turn_input_with_attachments(const Clock& clock, events::PromptSource source, std::string text,
                                               std::vector<std::string> attachments) {
  return core::IngressInput::prompt(clock, std::move(source), std::move(text), std::move(attachments));
}

core::IngressInput steer_input(const Clock& clock, events::PromptSource source, std::string text) {
  return core::IngressInput::redirect(clock, std::move(source), std::move(text));
}

core::IngressInput rule_input(const Clock& clock, events::PromptSource source, std::string rationale,
                              events::AdjudicationDecision verdict, std::uint64_t escalation_seq,
                              events::RulerProvenance ruler) {
  return core::IngressInput::ruling(clock, std::move(source), ruling_of(verdict, escalation_seq, std::move(ruler)),
                                    std::move(rationale));
}

std::pair<core::IngressInput, core::ReplyReceiver> turn_input_with_reply(const Clock& clock,
                                                                        events::PromptSource source,
                                                                        std::string text) {
  auto [tx, rx] = async::oneshot<core::TurnReply>();
  core::IngressInput in = turn_input(clock, std::move(source), std::move(text));
  in.reply.emplace(std::move(tx));
  return {std::move(in), std::move(rx)};
}

std::pair<core::IngressInput, core::ReplyReceiver> rule_input_with_reply(const Clock& clock,
                                                                        events::PromptSource source,
                                                                        std::string rationale,
                                                                        events::AdjudicationDecision verdict,
                                                                        std::uint64_t escalation_seq,
                                                                        events::RulerProvenance ruler) {
  auto [tx, rx] = async::oneshot<core::TurnReply>();
  core::IngressInput in =
      rule_input(clock, std::move(source), std::move(rationale), verdict, escalation_seq, std::move(ruler));
  in.reply.emplace(std::move(tx));
  return {std::move(in), std::move(rx)};
}

}  // namespace corvane::runtime
