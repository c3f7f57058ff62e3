#pragma once
// A tool set, a hook chain and a permission gate that answer what the test scripts, for the tool round
// and the one-shot run. Every call of the tool set records "<name> <args>".
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/approval_gate.h"
#include "core/tool_error.h"
#include "core/tool_hooks.h"
#include "core/tool_output.h"
#include "core/tool_set.h"

namespace corvane_tool_fakes {

using namespace corvane;
using core::GateDecision;
using core::GateSubject;
using core::ToolError;
using core::ToolOutput;
using Lines = std::vector<std::string>;

// What one call of the fake tool set does.
struct Scripted {
  core::ToolResult result = ToolOutput::inline_text("ok");
  enum class Wait : unsigned char { None, Cancel, Release } wait = Wait::None;
  std::function<void()> during = {};  // runs inside the call, before it waits
};

struct ToolState {
  std::deque<Scripted> script;
  Lines calls;
  std::map<std::string, GateSubject, std::less<>> subjects;
  std::optional<std::chrono::milliseconds> own_timeout;
  async::CancellationToken release;  // ends a call that ignores its own token
};

class FakeTools final : public core::ToolSet {
 public:
  explicit FakeTools(std::shared_ptr<ToolState> s) : s_(std::move(s)) {}
  std::vector<core::ToolDefinition> definitions(std::span<const std::string> names) const override {
    std::vector<core::ToolDefinition> out;
    for (const auto& n : names) {
      core::ToolDefinition d;
      d.name = n;
      out.push_back(std::move(d));
    }
    return out;
  }
  bool exposes(std::string_view name) const override { return name != "Nope"; }
  std::optional<core::McpToolDescription> mcp_tool(std::string_view) const override { return std::nullopt; }
  GateSubject gate_subject(std::string_view name, const nlohmann::json&) const override {
    auto it = s_->subjects.find(name);
    return it == s_->subjects.end() ? GateSubject{GateSubject::Nothing{}} : it->second;
  }
  asio::awaitable<core::ToolResult> call(std::string_view name, nlohmann::json args, const core::ToolContext&,
                                         async::CancellationToken cancel) const override {
    s_->calls.push_back(std::string(name) + " " + args.dump());
    Scripted step;
    if (!s_->script.empty()) {
      step = std::move(s_->script.front());
      s_->script.pop_front();
    }
    if (step.during) step.during();
    if (step.wait == Scripted::Wait::Cancel) {
      auto op = cancel.cancelled();
      (void)co_await std::move(op);
    } else if (step.wait == Scripted::Wait::Release) {
      auto op = s_->release.cancelled();
      (void)co_await std::move(op);
    }
    co_return step.result;
  }
  std::optional<std::chrono::milliseconds> own_timeout(std::string_view, const nlohmann::json&) const override {
    return s_->own_timeout;
  }

 private:
  std::shared_ptr<ToolState> s_;
};

struct HookState {
  std::deque<core::PreToolUseOutcome> pre;  // empty: proceed
  std::optional<std::string> post_note;
  std::optional<std::string> failure_note;
  Lines failures;
};

class FakeHooks final : public core::ToolHooks {
 public:
  explicit FakeHooks(std::shared_ptr<HookState> s) : s_(std::move(s)) {}
  std::optional<core::PreToolUseOutcome> settled_pre_tool_use(const async::CancellationToken&) const override {
    if (s_->pre.empty()) return core::PreToolUseOutcome{core::PreToolUseOutcome::Proceed{}};
    return std::nullopt;
  }
  bool runs_post_hooks() const override { return true; }
  asio::awaitable<core::PreToolUseOutcome> pre_tool_use(std::string_view, const nlohmann::json&, const core::ToolContext&,
                                                        async::CancellationToken) const override {
    auto out = std::move(s_->pre.front());
    s_->pre.pop_front();
    co_return out;
  }
  asio::awaitable<std::optional<std::string>> post_tool_use(std::string_view, const nlohmann::json&,
                                                            const core::ToolContext&, const ToolOutput&,
                                                            async::CancellationToken) const override {
    co_return s_->post_note;
  }
  asio::awaitable<std::optional<std::string>> post_tool_use_failure(std::string_view, const nlohmann::json&,
                                                                    const core::ToolContext&, const ToolError& failure,
                                                                    async::CancellationToken) const override {
    s_->failures.push_back(failure.message());
    co_return s_->failure_note;
  }

 private:
  std::shared_ptr<HookState> s_;
};

class FakeGate final : public core::ApprovalGate {
 public:
  explicit FakeGate(std::shared_ptr<std::deque<GateDecision>> d) : d_(std::move(d)) {}
  asio::awaitable<GateDecision> check(std::string_view, const GateSubject&, const nlohmann::json&,
                                      const core::ToolContext&, core::TranscriptSource) const override {
    if (d_->empty()) co_return GateDecision{GateDecision::Allow{}};
    auto out = std::move(d_->front());
    d_->pop_front();
    co_return out;
  }
  asio::awaitable<GateDecision> recheck(std::string_view, const GateSubject&, const nlohmann::json&,
                                        const core::ToolContext&, core::TranscriptSource,
                                        core::RulingBasis) const override {
    co_return GateDecision{GateDecision::Allow{}};
  }

 private:
  std::shared_ptr<std::deque<GateDecision>> d_;
};

}  // namespace corvane_tool_fakes
