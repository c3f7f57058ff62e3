// A supervisor's deliveries to its reports: who may be prompted, ruled or steered, and the refusals that
// name the task observer while every other unreachable target reads as nonexistent.
#include <gtest/gtest.h>

#include "launcher_fixture.h"

namespace corvane_supervisor_delivery_test {

using namespace corvane_launcher_fixture;
using T = events::AgentType;

std::string outcome(const DeliveryResult& r) { return r ? std::string("delivered") : r.error().message(); }
std::string outcome(const std::expected<void, DeliveryError>& r) { return r ? std::string("delivered") : r.error().message(); }

class Supervised : public LauncherFixture {
 public:
  Supervised() {
    p = project("a");
    add_live(typed("lead", T::Leader, p, "orch"));
    add_live(typed("impl-1", T::Implementer, p, "lead"));
    add_live(typed("allr-1", T::AllRounder, p, "lead"));
    add_live(typed("obs-1", T::Observer, p, "lead"));
    auto researcher = typed("res-sub", T::Researcher, p, "lead");
    researcher.detached = true;
    add_live(researcher);
    add_live(typed("res-peer", T::Researcher, p, "lead"));
    add_live(typed("verifier-1", T::Verifier, p, "lead"));
    add_live(typed("other-impl", T::Implementer, p, "other-lead"));
    add_dormant_at(typed("impl-dormant", T::Implementer, p, "lead"));
    add_live(typed("grandchild", T::Explorer, p, "impl-1"));
  }
  core::IngressInput prompt(std::string text = "go") { return turn_input(*clock_, agent_source("lead"), std::move(text)); }
  core::IngressInput steer() { return steer_input(*clock_, agent_source("lead"), "change course"); }
  // The input count waiting on a fixture-made live session's ingress (registered in the constructor order).
  std::size_t queued(std::size_t ingress_index) { return ingresses_[ingress_index].stash_at_park().size(); }
  Uuid p;
};

TEST(SupervisorDelivery, DirectReportTable) {
  const char* const observer = "obs-1 is the group's task observer — it is corvane-driven and cannot be prompted or interrupted";
  const struct {
    const char* target;
    bool all_rounder_only;
    std::string want;
  } cases[] = {
      {"impl-1", false, "delivered"},
      {"impl-dormant", false, "delivered"},
      {"res-peer", false, "delivered"},
      {"res-sub", false, "no standing session answers to handle res-sub"},
      {"allr-1", false, "no standing session answers to handle allr-1"},
      {"allr-1", true, "delivered"},
      {"impl-1", true, "no standing session answers to handle impl-1"},
      {"verifier-1", false, "no standing session answers to handle verifier-1"},
      {"other-impl", false, "no standing session answers to handle other-impl"},
      {"grandchild", false, "no standing session answers to handle grandchild"},
      {"obs-1", false, observer},
      {"obs-1", true, observer},
      {"nobody", false, "no standing session answers to handle nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.all_rounder_only ? " (all-rounders only)" : ""));
    Supervised f;
    auto r = f.run(f.registry_->deliver_to_report(AgentHandle(c.target), AgentHandle("lead"), f.prompt(), c.all_rounder_only));
    EXPECT_EQ(outcome(r), c.want);
  }
}

TEST(SupervisorDelivery, RulingsReachTheWholeSubtreeOnly) {
  Supervised f;
  auto rule = [&](const char* target, const char* caller) {
    auto in = rule_input(*f.clock_, agent_source(caller), "go on", events::AdjudicationDecision::Proceed, 7,
                         events::RulerProvenance{events::RulerProvenance::Agent{CompactString(caller), events::AgentRole::Leader}});
    return outcome(f.run(f.registry_->deliver_in_subtree(AgentHandle(target), AgentHandle(caller), std::move(in))));
  };
  EXPECT_EQ(rule("grandchild", "lead"), "delivered");
  EXPECT_EQ(rule("grandchild", "orch"), "delivered");  // orch is not registered, but it is lead's parent
  EXPECT_EQ(rule("other-impl", "lead"), "no standing session answers to handle other-impl");
  EXPECT_EQ(rule("lead", "impl-1"), "no standing session answers to handle lead");
  EXPECT_EQ(rule("obs-1", "lead"), "obs-1 is the group's task observer — it is corvane-driven and cannot be ruled");
  EXPECT_EQ(rule("nobody", "lead"), "no standing session answers to handle nobody");
  // A loop of parent links answers, it does not hang.
  f.add_dormant_at(typed("loop-a", T::Implementer, f.p, "loop-b"));
  f.add_dormant_at(typed("loop-b", T::Implementer, f.p, "loop-a"));
  EXPECT_EQ(rule("loop-a", "lead"), "no standing session answers to handle loop-a");
  auto got = f.ingresses_.back().stash_at_park();  // grandchild
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].kind.is<core::IngressKind::Ruling>());
  EXPECT_EQ(std::get<core::IngressKind::Ruling>(got[0].kind.v).escalation_seq, 7u);
}

TEST(SupervisorDelivery, SteersGoOnlyIntoATurnInFlight) {
  Supervised f;
  auto mark = [&](const char* h, bool busy) {
    f.state([&](RegistryState& s) {
      auto& wake = *s.live.find(std::string_view(h))->second.ingress;
      if (busy)
        core::SessionIngress::mark_busy(wake);
      else
        core::SessionIngress::mark_idle(wake, *f.clock_);
    });
  };
  mark("impl-1", false);
  EXPECT_EQ(outcome(f.registry_->interrupt_report("impl-1", "lead", f.steer(), false)),
            "`impl-1` has no turn in flight to interrupt — it is parked between turns (idle, or awaiting a ruling on an "
            "escalation it reported). Send a prompt to give it new work, or a ruling if it is parked on an escalation.");
  EXPECT_EQ(outcome(f.registry_->interrupt_report("impl-dormant", "lead", f.steer(), false)),
            "`impl-dormant` is parked dormant with no turn in flight — an interrupt only redirects an active turn, and "
            "a steer never wakes a parked session. Send a prompt to wake it with new work instead.");
  EXPECT_FALSE(f.is_live("impl-dormant"));

  // A busy report gets the steer even while the operator has paused its project: the fence is not asked.
  mark("impl-1", true);
  f.state([&](RegistryState& s) { StandardCoordinatorRegistry::fence_record_pause(s, PauseScope::project(f.p)); });
  EXPECT_EQ(outcome(f.registry_->interrupt_report("impl-1", "lead", f.steer(), false)), "delivered");
  auto got = f.ingresses_[1].stash_at_park();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].kind.is<core::IngressKind::Redirect>());

  mark("allr-1", true);
  EXPECT_EQ(outcome(f.registry_->interrupt_report("impl-1", "lead", f.steer(), true)),
            "no standing session answers to handle impl-1");
  EXPECT_EQ(outcome(f.registry_->interrupt_report("allr-1", "lead", f.steer(), true)), "delivered");
  EXPECT_EQ(outcome(f.registry_->interrupt_report("obs-1", "lead", f.steer(), false)),
            "obs-1 is the group's task observer — it is corvane-driven and cannot be prompted or interrupted");
  EXPECT_EQ(outcome(f.registry_->interrupt_report("other-impl", "lead", f.steer(), false)),
            "no standing session answers to handle other-impl");
  f.state([&](RegistryState& s) {
    s.live.find(std::string_view("impl-1"))->second.descriptor.frozen = true;
    s.faulted_projects.emplace(f.p, "gone");
  });
  EXPECT_EQ(outcome(f.registry_->interrupt_report("impl-1", "lead", f.steer(), false)),
            "project " + f.p.to_string() + " is faulted and parked: gone");
  f.state([&](RegistryState& s) { s.faulted_projects.clear(); });
  EXPECT_EQ(outcome(f.registry_->interrupt_report("impl-1", "lead", f.steer(), false)),
            "session impl-1 is frozen awaiting an operator ruling; resolve the escalation to continue");
}

}  // namespace corvane_supervisor_delivery_test
