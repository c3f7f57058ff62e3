#pragma once
// The texts an agent receives after the user answered the questions it posed (AskUserQuestion), and the
// checks the loop makes on an answer batch. White space means Unicode white space throughout.
#include <span>
#include <string>

#include "events/design_records.h"

namespace corvane::core::questions {

// No option chosen and no free text beyond white space.
bool is_blank(const events::UserAnswer& answer);

// "selected: A, B", "also said: <trimmed text>", both joined by "; ", or "dismissed without choosing an
// option" when neither part is there.
std::string answer_wording(const events::UserAnswer& answer);

// "The user chose not to answer." when every answer is blank (or there are none); for one answer "The
// user answered \"<header>\" — <wording>." (without the header part when the question is unknown or its
// header empty); for several, "The user answered:" and one line "- <header or id>: <wording>" each.
std::string answer_text(std::span<const events::UserQuestion> posed, std::span<const events::UserAnswer> answers);

// As many answers as questions, and every question answered by exactly one answer; order is free.
bool answers_match_batch(std::span<const events::UserQuestion> posed, std::span<const events::UserAnswer> answers);

// Every answer blank; true for no answers.
bool answers_all_blank(std::span<const events::UserAnswer> answers);

}  // namespace corvane::core::questions
