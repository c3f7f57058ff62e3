#include "runtime/registry_lookups.h"

namespace corvane::runtime {

namespace pause_fence {

std::optional<bool> first_decision(std::span<const PauseScope> chain, const OperatorFence& fence) {
  if (fence.empty()) return std::nullopt;
  for (const PauseScope& s : chain)
    if (auto it = fence.find(s); it != fence.end()) return it->second;
  return std::nullopt;
}

std::optional<core::PauseReason> first_hold(std::span<const PauseScope> chain, const HoldTable& holds) {
  if (holds.empty()) return std::nullopt;
  for (const PauseScope& s : chain)
    if (auto it = holds.find(s); it != holds.end()) return it->second;
  return std::nullopt;
}

}  // namespace pause_fence

namespace roster {

std::optional<AgentHandle> first_frozen(const std::vector<AgentHandle>& handles, const HandleMap<LiveEntry>& live,
                                        const HandleMap<DormantEntry>& dormant) {
  for (const AgentHandle& h : handles) {
    if (auto it = live.find(h.view()); it != live.end()) {
      if (it->second.descriptor.frozen) return h;
      continue;
    }
    if (auto it = dormant.find(h.view()); it != dormant.end() && it->second.descriptor.frozen) return h;
  }
  return std::nullopt;
}

}  // namespace roster

namespace operator_questions {

std::expected<std::vector<AnsweredQuestion>, std::string> pair_answers(std::vector<events::UserAnswer> answers,
                                                                      const QuestionTable& questions,
                                                                      std::string_view log_path, std::int64_t seq) {
  std::vector<AnsweredQuestion> pairs;
  pairs.reserve(answers.size());
  for (events::UserAnswer& a : answers) {
    auto it = questions.find(a.question_id.str());
    if (it == questions.end())
      return std::unexpected("operator answer at " + std::string(log_path) + " seq " + std::to_string(seq) +
                             " names unknown question " + a.question_id.str());
    pairs.push_back({it->second.header, it->second.prompt, std::move(a.selected), std::move(a.free_text)});
  }
  return pairs;
}

}  // namespace operator_questions

}  // namespace corvane::runtime
