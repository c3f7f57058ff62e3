#pragma once
// The blocks of a model reply as it streams: runs of reasoning (thinking) and of answer text, each
// growing until the other kind arrives. The reply reaches the log in whole blocks, never delta by delta.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

struct Session;

enum class BlockKind : unsigned char { Thinking, Text };

struct ReplyBlock {
  std::string text;
  BlockKind kind = BlockKind::Text;
  // Thinking only: true while every fragment merged into the block came marked as a headline.
  bool headline = false;
  friend bool operator==(const ReplyBlock&, const ReplyBlock&) = default;
};

struct StreamedReply {
  std::vector<ReplyBlock> blocks;

  // Extends the last block when it has the same kind (its headline becomes the AND of both), else opens a
  // new block. Only the last block ever grows.
  void push_text(BlockKind kind, std::string_view text, bool headline);
  // The text of the last block of `kind`; empty when there is none.
  std::string_view last_block_of_kind(BlockKind kind) const;
  struct Thinking {
    std::string_view text;
    bool headline = false;
  };
  // The last thinking block's text and headline; empty and false when there is none.
  Thinking last_thinking_block() const;
  // No block holds anything but white space (true for no blocks).
  bool all_blank() const;
};

namespace run {

// The texts of every block of `kind`, in order, without separators.
std::string concat_blocks_of_kind(const StreamedReply& reply, BlockKind kind);

// Carries what an interrupted turn had produced into the session's next frame: "Here is what you were
// thinking:\n<thinking>" and "Here is the reply you had begun:\n<reply>" as user messages (each only when
// not blank), thinking first, in front of the messages already carried.
void interrupted_turn_text(Session& session, const StreamedReply& reply);

}  // namespace run

}  // namespace corvane::core
