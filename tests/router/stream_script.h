#pragma once
// Drives a dialect stream parser from scripted frames, one body chunk each, and renders what comes out
// as short texts, so a table row reads as frames in, events and end state out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/dialect_stream.h"

namespace corvane_stream_script {

using corvane::router::DialectStream;
using corvane::router::RouterError;
using corvane::router::StreamEvent;
using corvane::router::StreamPoll;

inline std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

inline std::string render(const StreamEvent& e) {
  struct V {
    std::string operator()(const StreamEvent::ReasoningDelta& d) const {
      return std::string(d.summary ? "summary:" : "reasoning:") + d.text;
    }
    std::string operator()(const StreamEvent::ReasoningDetails& d) const { return "details:" + d.items.dump(); }
    std::string operator()(const StreamEvent::TextDelta& d) const { return "text:" + d.text; }
    std::string operator()(const StreamEvent::ToolCallDelta& d) const {
      return "tool[" + std::to_string(d.index) + "] id=" + opt(d.id) + " name=" + opt(d.name) + " args=" + opt(d.arguments);
    }
    std::string operator()(const StreamEvent::Usage& u) const {
      const auto& c = u.usage;
      return "usage:" + std::to_string(c.prompt_tokens) + "/" + std::to_string(c.completion_tokens) + "/" +
             std::to_string(c.reasoning_tokens) + "/" + std::to_string(c.cached_tokens) + "/" +
             std::to_string(c.cache_write_tokens) + " cost=" + (c.cost_usd_micros ? std::to_string(*c.cost_usd_micros) : "-");
    }
    std::string operator()(const StreamEvent::Finished& f) const { return "finished:" + std::to_string(f.code); }
    std::string operator()(const StreamEvent::ActivityTick&) const { return "tick"; }
  };
  return std::visit(V{}, e.v);
}

inline std::string render(const RouterError& e) {
  using K = RouterError::Kind;
  switch (e.kind()) {
    case K::Network:
      return "Network:" + e.get_if<RouterError::Network>()->text;
    case K::ParseError:
      return "ParseError:" + e.get_if<RouterError::ParseError>()->text;
    case K::Overloaded:
      return "Overloaded:" + e.get_if<RouterError::Overloaded>()->text;
    case K::GenerationFailed:
      return "GenerationFailed:" + e.get_if<RouterError::GenerationFailed>()->text;
    case K::InvalidToolCallArgs: {
      const auto* a = e.get_if<RouterError::InvalidToolCallArgs>();
      return "InvalidToolCallArgs:" + a->name + "@" + std::to_string(a->index) + ":" + a->detail;
    }
    default:
      return "other:" + e.message();
  }
}

// Polls until pending, end or failure; appends each outcome. Returns false once the stream is over.
inline bool drain(DialectStream& s, std::vector<std::string>& out, bool keep_ticks) {
  for (;;) {
    auto step = s.poll_next();
    switch (step.kind) {
      case StreamPoll::Kind::pending:
        return true;
      case StreamPoll::Kind::end:
        out.push_back("end");
        return false;
      case StreamPoll::Kind::failed:
        out.push_back("error:" + render(*step.error));
        return false;
      case StreamPoll::Kind::event:
        if (keep_ticks || !std::holds_alternative<StreamEvent::ActivityTick>(step.event.v)) out.push_back(render(step.event));
        continue;
    }
  }
}

// Each frame is sent as "data: <frame>\n\n" in a chunk of its own; then the body ends cleanly.
inline std::vector<std::string> run(DialectStream& s, const std::vector<std::string>& frames, bool keep_ticks = false) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    s.source().push(corvane::net::Chunk{"data: " + f + "\n\n"});
    if (!drain(s, out, keep_ticks)) return out;
  }
  s.source().push(corvane::net::Chunk{std::optional<std::string>{}});
  drain(s, out, keep_ticks);
  return out;
}

inline std::string render_calls(const std::expected<std::vector<corvane::router::AssembledToolCall>, RouterError>& calls) {
  if (!calls) return "error:" + render(calls.error());
  std::string out;
  for (const auto& c : calls.value()) {
    if (!out.empty()) out += " ";
    out += c.id + ":" + c.name + "@" + std::to_string(c.index) + "=" + c.args.dump();
  }
  return out;
}

}  // namespace corvane_stream_script
