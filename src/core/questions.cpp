#include "core/questions.h"

#include <algorithm>

#include "base/utf8.h"

namespace corvane::core::questions {

namespace {

const events::UserQuestion* find_question(std::span<const events::UserQuestion> posed, std::string_view id) {
  for (const auto& q : posed)
    if (q.question_id.view() == id) return &q;
  return nullptr;
}

}  // namespace

bool is_blank(const events::UserAnswer& answer) {
  return answer.selected.empty() && (!answer.free_text || utf8::trim_white_space(*answer.free_text).empty());
}

std::string answer_wording(const events::UserAnswer& answer) {
  std::string out;
  if (!answer.selected.empty()) {
    out = "selected: ";
    for (std::size_t i = 0; i < answer.selected.size(); ++i) {
      if (i > 0) out += ", ";
      out += answer.selected[i];
    }
  }
  if (answer.free_text) {
    const std::string_view said = utf8::trim_white_space(*answer.free_text);
    if (!said.empty()) {
      if (!out.empty()) out += "; ";
      out += "also said: ";
      out += said;
    }
  }
  if (out.empty()) out = "dismissed without choosing an option";
  return out;
}

std::string answer_text(std::span<const events::UserQuestion> posed, std::span<const events::UserAnswer> answers) {
  if (answers_all_blank(answers)) return "The user chose not to answer.";
  if (answers.size() == 1) {
    const auto* q = find_question(posed, answers[0].question_id.view());
    std::string out = "The user answered ";
    if (q && !q->header.empty()) {
      out += '"';
      out += q->header;
      out += "\" ";
    }
    out += "\u2014 ";
    out += answer_wording(answers[0]);
    out += '.';
    return out;
  }
  std::string out = "The user answered:";
  for (const auto& a : answers) {
    const auto* q = find_question(posed, a.question_id.view());
    out += "\n- ";
    out += (q && !q->header.empty()) ? std::string_view(q->header) : a.question_id.view();
    out += ": ";
    out += answer_wording(a);
  }
  return out;
}

bool answers_match_batch(std::span<const events::UserQuestion> posed, std::span<const events::UserAnswer> answers) {
  if (posed.size() != answers.size()) return false;
  return std::all_of(posed.begin(), posed.end(), [&](const events::UserQuestion& q) {
    return std::count_if(answers.begin(), answers.end(), [&](const events::UserAnswer& a) {
             return a.question_id == q.question_id;
           }) == 1;
  });
}

bool answers_all_blank(std::span<const events::UserAnswer> answers) {
  return std::all_of(answers.begin(), answers.end(), [](const events::UserAnswer& a) { return is_blank(a); });
}

}  // namespace corvane::core::questions
