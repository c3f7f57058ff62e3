#pragma once
// ApprovalGate: the permission gate a session asks before a tool call runs, as the turn loop sees it.
// It answers once when the call is made (check) and again when a ruling sends a held call back
// (recheck). How it decides (the operator's rules, the permission mode, file claims, the model review)
// is the gate's own; the runtime adapts the automatic approval gate to this face.
//
//   auto asked = session->gate->check(name, subject, args, ctx, TranscriptSource{TranscriptSource::Log{reader}});
//   GateDecision d = co_await std::move(asked);
//   if (auto* block = std::get_if<GateDecision::Block>(&d.v)) ...  // refuse; from_review counts toward a pause
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/gate_subject.h"
#include "events/enums.h"
#include "router/chat_request.h"

namespace corvane::core {

struct LockedReader;
struct ToolContext;

// The gate's answer for one call. Declaration order is the variants' order.
struct GateDecision {
  struct Allow {
    friend bool operator==(const Allow&, const Allow&) = default;
  };
  // The call waits for a ruling; with an approver, one of at least that level.
  struct NeedsApproval {
    std::string reason;
    std::optional<events::ApprovalFloor> approver;
    friend bool operator==(const NeedsApproval&, const NeedsApproval&) = default;
  };
  // Another agent holds the claim on a file the call writes.
  struct Defer {
    std::string holder;
    std::string path;
    friend bool operator==(const Defer&, const Defer&) = default;
  };
  // Refused. The fingerprint and `from_review` are set only when the model review refused.
  struct Block {
    std::string reason;
    std::optional<std::string> basis_fingerprint;
    bool from_review = false;
    friend bool operator==(const Block&, const Block&) = default;
  };
  std::variant<Allow, NeedsApproval, Defer, Block> v;
  friend bool operator==(const GateDecision&, const GateDecision&) = default;
};

// Where the gate reads the pending call from: the session's log, or (a one-shot run, which has no log)
// the conversation held in memory together with the pending call's id.
struct TranscriptSource {
  struct Log {
    std::shared_ptr<LockedReader> reader;
  };
  struct InMemory {
    std::shared_ptr<const std::vector<router::ChatMessage>> messages;
    std::string pending_call_id;
  };
  std::variant<Log, InMemory> v;
};

// What a ruling that sends a held call back tells the gate.
struct RulingBasis {
  std::optional<std::string> basis_fingerprint;
  events::ApprovalFloor level{};
};

class ApprovalGate {
 public:
  virtual ~ApprovalGate() = default;
  // `subject`, `args` and `ctx` must outlive the await.
  virtual asio::awaitable<GateDecision> check(std::string_view tool, const GateSubject& subject,
                                              const nlohmann::json& args, const ToolContext& ctx,
                                              TranscriptSource transcript) const = 0;
  virtual asio::awaitable<GateDecision> recheck(std::string_view tool, const GateSubject& subject,
                                                const nlohmann::json& args, const ToolContext& ctx,
                                                TranscriptSource transcript, RulingBasis basis) const = 0;
};

}  // namespace corvane::core
