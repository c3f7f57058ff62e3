#include "core/streamed_reply.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/session.h"

namespace corvane::core {

void StreamedReply::push_text(BlockKind kind, std::string_view text, bool headline) {
  if (!blocks.empty() && blocks.back().kind == kind) {
    blocks.back().text += text;
    blocks.back().headline = blocks.back().headline && headline;
    return;
  }
  blocks.push_back(ReplyBlock{std::string(text), kind, headline});
}

std::string_view StreamedReply::last_block_of_kind(BlockKind kind) const {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    if (it->kind == kind) return it->text;
  return {};
}

StreamedReply::Thinking StreamedReply::last_thinking_block() const {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    if (it->kind == BlockKind::Thinking) return {it->text, it->headline};
  return {};
}

bool StreamedReply::all_blank() const {
  return std::all_of(blocks.begin(), blocks.end(),
                     [](const ReplyBlock& b) { return utf8::trim_white_space(b.text).empty(); });
}

namespace run {

std::string concat_blocks_of_kind(const StreamedReply& reply, BlockKind kind) {
  std::string out;
  for (const auto& b : reply.blocks)
    if (b.kind == kind) out += b.text;
  return out;
}

void interrupted_turn_text(Session& session, const StreamedReply& reply) {
  std::vector<router::ChatMessage> carried;
  const auto carry = [&](std::string_view lead, const std::string& body) {
    if (utf8::trim_white_space(body).empty()) return;
    router::ChatMessage m;
    m.role = router::ChatRole::User;
    m.content.v = router::MessageContent::Text{std::string(lead) + body};
    carried.push_back(std::move(m));
  };
  carry("Here is what you were thinking:\n", concat_blocks_of_kind(reply, BlockKind::Thinking));
  carry("Here is the reply you had begun:\n", concat_blocks_of_kind(reply, BlockKind::Text));
  session.carried_messages.insert(session.carried_messages.begin(), std::make_move_iterator(carried.begin()),
                                  std::make_move_iterator(carried.end()));
}

}  // namespace run

}  // namespace corvane::core
