// Delivery to sessions: the archive lift of the operator's prompt, fence admission, faulted projects,
// frozen and dormant targets, closed ingresses, the schedulers' reductions, the lookups and the error texts.
#include <gtest/gtest.h>

#include <functional>

#include "base/log/log.h"
#include "events/event_scope.h"
#include "events/reader.h"
#include "launcher_fixture.h"

namespace corvane_delivery_test {

using namespace corvane_launcher_fixture;
using T = events::AgentType;

core::IngressInput prompt(LauncherFixture& f, events::PromptSource source, std::string text = "hello") {
  return turn_input(*f.clock_, std::move(source), std::move(text));
}

DeliveryResult deliver(LauncherFixture& f, std::string_view h, core::IngressInput in) {
  return f.run(f.registry_->deliver(AgentHandle(h), std::move(in)));
}

std::string refusal_text(const DeliveryResult& r) { return r ? std::string("delivered") : r.error().message(); }

TEST(Delivery, TheOperatorsPromptLiftsAnArchiveAnAgentsMeetsIt) {
  for (bool from_operator : {true, false}) {
    SCOPED_TRACE(from_operator ? "operator" : "agent");
    LauncherFixture f;
    const Uuid p = f.project("a");
    f.add_dormant_at(typed("lead", T::Leader, p, "orch"));
    f.add_dormant_at(typed("impl-1", T::Implementer, p, "lead"));
    f.state([](RegistryState& s) { s.archive_markers.insert(AgentHandle("lead")); });
    auto changes = f.registry_->subscribe_changes();

    auto r = deliver(f, "impl-1", prompt(f, from_operator ? operator_source() : agent_source()));
    if (!from_operator) {
      EXPECT_EQ(refusal_text(r), "impl-1 is archived; unarchive it before delivering work");
      EXPECT_TRUE(f.is_dormant("impl-1"));
      EXPECT_EQ(f.launcher_->count(), 0u);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->handle, "impl-1");
    // The whole team was woken by the unarchive; the input reached the target once.
    EXPECT_TRUE(f.is_live("lead"));
    auto inputs = f.launcher_->inputs("impl-1");
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].text, "hello");
    EXPECT_TRUE(f.state([](RegistryState& s) { return s.archive_markers.empty(); }));
    bool announced = false;
    for (const auto& c : drain(changes))
      if (const auto* a = std::get_if<SessionChange::ArchiveChanged>(&c.v)) {
        announced = true;
        EXPECT_FALSE(a->archived);
        EXPECT_EQ(a->handles.front(), "lead");
      }
    EXPECT_TRUE(announced);
    auto reader = events::EventReader::open(events::EventScope::global_log_path(f.data_dir()));
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->read_kind_between(0, 1000, "session.archived")->size(), 1u);
  }
}

TEST(Delivery, AdmissionTable) {
  struct Case {
    const char* name;
    std::function<void(LauncherFixture&, const Uuid&)> fence;
    bool from_operator;
    std::string want;  // "delivered" or the refusal, {p} for the project id
  };
  auto pause = [](LauncherFixture& f, const Uuid& p) {
    f.state([&](RegistryState& s) { StandardCoordinatorRegistry::fence_record_pause(s, PauseScope::project(p)); });
  };
  auto cap = [](LauncherFixture& f, const Uuid& p) {
    f.state([&](RegistryState& s) {
      s.holds.insert_or_assign(PauseScope::project(p), core::PauseReason{core::PauseReason::Budget{false, 5, 4}});
    });
  };
  const std::vector<Case> cases = {
      {"open, agent", [](LauncherFixture&, const Uuid&) {}, false, "delivered"},
      {"operator pause, operator", pause, true, "delivered"},
      {"operator pause, agent", pause, false, "impl-1 is paused by you; resume it before delivering work"},
      {"operator pause and budget cap, operator",
       [&](LauncherFixture& f, const Uuid& p) {
         pause(f, p);
         cap(f, p);
       },
       true, "impl-1 is paused at the project budget cap; raise the project cap before delivering work"},
      {"out of credits, operator",
       [](LauncherFixture& f, const Uuid&) {
         f.state([](RegistryState& s) {
           s.holds.insert_or_assign(PauseScope::global(), core::PauseReason{core::PauseReason::OutOfCredits{}});
         });
       },
       true, "impl-1 is paused because the model provider account is out of credits; top the account up before delivering work"},
      {"faulted project with an open fence",
       [](LauncherFixture& f, const Uuid& p) { f.state([&](RegistryState& s) { s.faulted_projects.emplace(p, "the Orchestrator failed"); }); },
       true, "project {p} is faulted and parked: the Orchestrator failed"},
  };
  for (bool dormant : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dormant ? " (dormant)" : " (live)"));
      LauncherFixture f;
      const Uuid p = f.project("a");
      auto d = typed("impl-1", T::Implementer, p, "lead");
      if (dormant)
        f.add_dormant_at(d);
      else
        f.add_live(d);
      c.fence(f, p);
      auto r = deliver(f, "impl-1", prompt(f, c.from_operator ? operator_source() : agent_source()));
      std::string want = c.want;
      if (auto at = want.find("{p}"); at != std::string::npos) want.replace(at, 3, p.to_string());
      EXPECT_EQ(refusal_text(r), want);
      // A refused dormant target is not woken.
      if (dormant) {
        EXPECT_EQ(f.is_live("impl-1"), want == "delivered");
      }
    }
  }
}

TEST(Delivery, TargetStates) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  auto frozen = typed("frozen-1", T::Implementer, p, "lead");
  frozen.frozen = true;
  f.add_dormant_at(frozen);
  auto frozen_live = frozen;
  frozen_live.handle = AgentHandle("frozen-live");
  f.add_live(frozen_live);
  f.add_dormant_at(typed("oru-conv", std::nullopt));
  f.add_live(typed("closing", T::Implementer, p, "lead"));
  f.ingresses_.pop_back();  // its engine has gone with its ingress

  auto r = deliver(f, "frozen-1", prompt(f, agent_source()));
  EXPECT_EQ(refusal_text(r),
            "session frozen-1 is frozen awaiting an operator ruling; resolve the escalation to continue");
  EXPECT_TRUE(f.is_dormant("frozen-1"));
  EXPECT_TRUE(deliver(f, "frozen-live", prompt(f, operator_source())).error().is<DeliveryError::Frozen>());

  r = deliver(f, "oru-conv", prompt(f, agent_source()));
  ASSERT_TRUE(r.error().is<DeliveryError::WakeFailed>());
  EXPECT_EQ(error_chain::render(r.error()),
            "dormant session oru-conv could not be woken to receive the input: session oru-conv is not wakeable "
            "through the registry; dormant Oru conversations are resumed by the app's conversation controller");
  EXPECT_TRUE(f.is_dormant("oru-conv"));

  EXPECT_EQ(refusal_text(deliver(f, "closing", prompt(f, agent_source()))),
            "session closing is shutting down; its ingress is closed");
  EXPECT_EQ(refusal_text(deliver(f, "nobody", prompt(f, agent_source()))), "no standing session answers to handle nobody");
  EXPECT_EQ(f.launcher_->count(), 0u);
}

TEST(Delivery, ALiveTargetGetsTheInputAndTheDeliveredSenderReachesTheSameIngress) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  LiveEntry& e = f.add_live(typed("impl-1", T::Implementer, p, "lead"));
  const async::CancellationToken teardown = e.teardown;
  auto [in, reply] = turn_input_with_reply(*f.clock_, agent_source(), "first");
  auto r = f.run(f.registry_->deliver_input(AgentHandle("impl-1"), std::move(in)));
  ASSERT_TRUE(r.has_value());
  auto d = deliver(f, "impl-1", prompt(f, agent_source(), "second"));
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->sender.try_send(prompt(f, agent_source(), "third")).has_value());
  d->teardown.cancel();
  EXPECT_TRUE(teardown.is_cancelled());
  auto got = f.ingresses_.back().stash_at_park();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "first");
  EXPECT_TRUE(got[0].reply.has_value());
  EXPECT_EQ(got[1].text, "second");
  EXPECT_EQ(got[2].text, "third");
}

TEST(Delivery, ADormantTargetIsResumedAndServedOnItsNewIngressWithNothingAppended) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  const Uuid task = f.add_dormant_at(typed("impl-1", T::Implementer, p, "lead"));
  auto r = deliver(f, "impl-1", prompt(f, agent_source(), "wake up"));
  ASSERT_TRUE(r.has_value());
  auto got = f.launcher_->inputs("impl-1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "wake up");
  EXPECT_FALSE(std::filesystem::exists(events::EventScope::task_log_path(f.data_dir(), task)));
}

TEST(Delivery, ScheduledDeliveriesAreReduced) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  f.add_live(typed("impl-1", T::Implementer, p, "lead"));
  auto frozen = typed("frozen-1", T::Implementer, p, "lead");
  frozen.frozen = true;
  f.add_live(frozen);
  using O = ScheduledDeliveryOutcome;
  EXPECT_EQ(f.registry_->deliver_scheduled("impl-1", "tick", events::WakeReason::CronDue), O{O::Delivered{}});
  EXPECT_EQ(f.registry_->deliver_scheduled("nobody", "tick", events::WakeReason::ScheduledWakeup),
            O{O::NoSuchSession{AgentHandle("nobody")}});
  EXPECT_EQ(f.registry_->deliver_scheduled("frozen-1", "tick", events::WakeReason::CronDue),
            (O{O::Failed{AgentHandle("frozen-1"),
                         "session frozen-1 is frozen awaiting an operator ruling; resolve the escalation to continue"}}));
  auto got = f.ingresses_.front().stash_at_park();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "tick");
  EXPECT_EQ(got[0].source, (events::PromptSource{events::PromptSource::Corvane{events::WakeReason::CronDue, std::nullopt}}));
  EXPECT_TRUE(got[0].kind.is<core::IngressKind::Prompt>());
}

TEST(DeliveryError, TextsDebugFormsAndChains) {
  core::RouteError cause = core::RouteError::runtime("session s is frozen");
  const struct {
    DeliveryError e;
    std::string message, debug;
  } cases[] = {
      {{DeliveryError::NoSuchSession{AgentHandle("a-1")}}, "no standing session answers to handle a-1", "NoSuchSession(\"a-1\")"},
      {{DeliveryError::Closed{AgentHandle("a-1")}}, "session a-1 is shutting down; its ingress is closed", "Closed(\"a-1\")"},
      {{DeliveryError::Frozen{AgentHandle("a-1")}},
       "session a-1 is frozen awaiting an operator ruling; resolve the escalation to continue", "Frozen(\"a-1\")"},
      {{DeliveryError::WakeFailed{AgentHandle("a-1"), cause}}, "dormant session a-1 could not be woken to receive the input",
       "WakeFailed { handle: \"a-1\", source: \"session s is frozen\" }"},
      {{DeliveryError::Refused{"exactly \"this\""}}, "exactly \"this\"", "Refused(\"exactly \\\"this\\\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  EXPECT_EQ(error_chain::render(cases[3].e), "dormant session a-1 could not be woken to receive the input: session s is frozen");
  EXPECT_EQ(error_chain::render(cases[0].e), cases[0].message);
}

TEST(DeliveryLookups, AncestorsInspectorsAndSenders) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  f.add_live(typed("root", T::Leader, p));
  f.add_dormant_at(typed("mid", T::Implementer, p, "root"));
  f.add_live(typed("leaf", T::Explorer, p, "mid"));
  f.add_dormant_at(typed("cyc-a", T::Implementer, p, "cyc-b"));
  f.add_dormant_at(typed("cyc-b", T::Implementer, p, "cyc-a"));
  f.state([](RegistryState& s) {
    using R = StandardCoordinatorRegistry;
    EXPECT_TRUE(R::is_ancestor(s, "root", "leaf"));
    EXPECT_TRUE(R::is_ancestor(s, "mid", "leaf"));
    EXPECT_FALSE(R::is_ancestor(s, "leaf", "root"));
    EXPECT_FALSE(R::is_ancestor(s, "leaf", "leaf"));
    EXPECT_FALSE(R::is_ancestor(s, "root", "cyc-a"));  // a loop ends the walk
    EXPECT_TRUE(R::is_ancestor(s, "cyc-b", "cyc-a"));
    EXPECT_FALSE(R::is_ancestor(s, "root", "unknown"));
  });

  EXPECT_EQ(f.registry_->find_standing_inspector("root"), std::nullopt);
  f.add_dormant_at(typed("inspector-b", T::Inspector, p, "root"));
  f.add_dormant_at(typed("inspector-a", T::Inspector, p, "root"));
  f.add_dormant_at(typed("inspector-z", T::Inspector, p, "elsewhere"));
  EXPECT_EQ(f.registry_->find_standing_inspector("root"), std::optional(AgentHandle("inspector-b")));
  f.add_live(typed("inspector-0", T::Inspector, p, "root"));
  f.add_live(typed("inspector-00", T::Inspector, p, "root"));
  f.add_live(typed("implementer-9", T::Implementer, p, "root"));
  EXPECT_EQ(f.registry_->find_standing_inspector("root"), std::optional(AgentHandle("inspector-00")));

  EXPECT_FALSE(f.registry_->live_ingress_sender("mid").has_value());
  auto sender = f.registry_->live_ingress_sender("root");
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(sender->try_send(prompt(f, agent_source(), "direct")).has_value());
  EXPECT_EQ(f.ingresses_.front().stash_at_park().at(0).text, "direct");
}

}  // namespace corvane_delivery_test
