#pragma once
// A model port that answers from its fields and records what the session told the router, in order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model_port.h"

namespace corvane_fake_port {

using namespace corvane;

class FakePort : public core::ModelPort {
 public:
  std::optional<settings::ModelBinding> own;
  std::optional<settings::ModelBinding> role;
  std::vector<std::string> committed;
  std::uint32_t window = 0;
  // "binding <model|none>", "usage <tokens>/<window>", "clear turn".
  std::vector<std::string> calls;

  void clear_turn_binding() override { calls.push_back("clear turn"); }
  void set_session_binding(std::optional<settings::ModelBinding> b) override {
    calls.push_back("binding " + (b ? b->model : std::string("none")));
    own = std::move(b);
  }
  std::optional<settings::ModelBinding> session_binding() const override { return own; }
  bool is_role_binding_committed(std::string_view id) const override {
    for (const auto& c : committed)
      if (c == id) return true;
    return false;
  }
  std::optional<settings::ModelBinding> role_binding() const override { return role; }
  void report_context_usage(std::uint32_t used, std::uint32_t w) override {
    calls.push_back("usage " + std::to_string(used) + "/" + std::to_string(w));
  }
  std::uint32_t context_window() const override { return window; }

  std::optional<settings::ModelBinding> pinned;
  std::optional<settings::WakeBindingDirective> directive;
  // Also "pin turn", "compaction <code>", "settle".
  void pin_turn_binding() override {
    calls.push_back("pin turn");
    pinned = own ? own : role;
  }
  std::optional<settings::ModelBinding> turn_binding() const override { return pinned; }
  std::optional<settings::WakeBindingDirective> pending_wake_binding() const override { return directive; }
  void settle_wake_binding(const settings::WakeBindingDirective&) override {
    calls.push_back("settle");
    directive.reset();
  }
  void set_compaction_state(std::uint8_t code) override { calls.push_back("compaction " + std::to_string(code)); }
};

inline settings::ModelBinding binding(std::string model, std::string upstream = "up") {
  settings::ModelBinding b;
  b.model = std::move(model);
  b.upstream = std::move(upstream);
  return b;
}

}  // namespace corvane_fake_port
