// Per-session model records: registration, overrides, the settings reconciliation, compaction requests
// and the interface's view. Windows come from catalogs filled by hand, so no network is involved.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "router/router_rig.h"

namespace corvane::router::session_models_test {

using namespace corvane::router::testing;

// Leader and planner follow "a/one" (windows 64,000 on its only endpoint); the observer has no binding.
settings::Settings two_roles() {
  settings::Settings s;
  s.bindings[ModelRole::Leader] = binding("a/one", "deepinfra");
  s.bindings[ModelRole::Planner] = binding("a/one", "deepinfra");
  return s;
}

struct Sessions : ::testing::Test {
  // No runtime: a miss answers 0 and starts nothing, which keeps the windows below deterministic.
  RouterRig rig{two_roles(), /*with_runtime=*/false};
  Router& r = *rig.router;
  void SetUp() override {
    rig.cache_endpoints("a/one", {endpoint("deepinfra", 64'000)});
    rig.cache_endpoints("b/two", {endpoint("novita", 128'000)});
  }
  std::uint32_t stored_window(std::string_view key) {
    // The view shows the stored window only while the effective binding's window is unknown.
    return r.session_model_view(key)->context_window;
  }
};

TEST_F(Sessions, TheFirstRegistrationWins) {
  r.bind_session("s1", ModelRole::Leader);
  r.set_context_usage("s1", 10, 777);
  r.bind_session("s1", ModelRole::Planner);
  auto view = r.session_model_view("s1");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->role, ModelRole::Leader);
  EXPECT_EQ(view->context_tokens, 10u);
  EXPECT_EQ(r.sessions_with_role(ModelRole::Planner), std::vector<std::string>{});
  EXPECT_EQ(r.sessions_with_role(ModelRole::Leader), std::vector<std::string>{"s1"});
}

TEST_F(Sessions, OverridesSetAndClearTheirWindow) {
  r.bind_session("s1", ModelRole::Leader);
  EXPECT_EQ(r.effective_binding("s1"), binding("a/one", "deepinfra"));

  r.set_session_binding("s1", binding("b/two", "novita"));
  EXPECT_EQ(r.session_override("s1"), binding("b/two", "novita"));
  EXPECT_EQ(r.effective_binding("s1"), binding("b/two", "novita"));
  EXPECT_EQ(r.session_model_view("s1")->context_window, 128'000u);

  r.set_session_binding("s1", std::nullopt);
  EXPECT_EQ(r.session_override("s1"), std::nullopt);
  EXPECT_EQ(r.effective_binding("s1"), binding("a/one", "deepinfra"));

  // A role without a binding: clearing the override leaves no window.
  r.bind_session("obs", ModelRole::Observer);
  r.set_session_binding("obs", binding("b/two", "novita"));
  r.set_session_binding("obs", std::nullopt);
  EXPECT_EQ(r.effective_binding("obs"), std::nullopt);
  r.set_session_binding("ghost", binding("b/two", "novita"));
  EXPECT_EQ(r.session_override("ghost"), std::nullopt);
}

TEST_F(Sessions, ApplySettingsForgetsTheWindowsOfRoleFollowersOnlyAndStoreSettingsNone) {
  r.bind_session("follower", ModelRole::Leader);
  r.bind_session("own", ModelRole::Planner);
  r.set_session_binding("own", binding("x/unknown", "p"));
  r.set_context_usage("follower", 5, 1'000);
  r.set_context_usage("own", 6, 2'000);

  // Moving the roles to a model no catalog knows yet exposes the stored windows in the view.
  settings::Settings moved = two_roles();
  moved.bindings[ModelRole::Leader] = binding("y/unknown", "p");
  moved.bindings[ModelRole::Planner] = binding("y/unknown", "p");

  r.store_settings(std::make_shared<const settings::Settings>(moved));
  EXPECT_EQ(stored_window("follower"), 1'000u) << "store_settings touches no session";
  EXPECT_EQ(stored_window("own"), 2'000u);

  r.apply_settings(std::make_shared<const settings::Settings>(moved));
  EXPECT_EQ(stored_window("follower"), 0u);
  EXPECT_EQ(stored_window("own"), 2'000u) << "a session with its own binding keeps its window";
  EXPECT_EQ(r.session_model_view("follower")->context_tokens, 5u) << "tokens are not touched";
}

TEST_F(Sessions, CompactionRequestsQueueOnce) {
  r.bind_session("s1", ModelRole::Leader);
  EXPECT_EQ(r.request_compaction("s1"), CompactionRequestOutcome::Queued);
  EXPECT_EQ(r.request_compaction("s1"), CompactionRequestOutcome::AlreadyPending);
  r.set_session_compaction_state("s1", compaction::kCompacting);
  EXPECT_EQ(r.request_compaction("s1"), CompactionRequestOutcome::AlreadyPending);
  r.set_session_compaction_state("s1", compaction::kError);
  EXPECT_EQ(r.request_compaction("s1"), CompactionRequestOutcome::Queued);
  EXPECT_EQ(r.session_model_view("s1")->compaction_state, compaction::kQueued);
  EXPECT_EQ(r.request_compaction("nobody"), CompactionRequestOutcome::NoSession);
}

TEST_F(Sessions, TheViewNeedsARoleBindingAndFallsBackToTheStoredWindow) {
  r.bind_session("obs", ModelRole::Observer);
  r.set_session_binding("obs", binding("b/two", "novita"));
  EXPECT_EQ(r.session_model_view("obs"), std::nullopt) << "no role binding, no view, override or not";

  r.bind_session("s1", ModelRole::Leader);
  auto view = r.session_model_view("s1");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->default_binding, binding("a/one", "deepinfra"));
  EXPECT_EQ(view->effective_binding, binding("a/one", "deepinfra"));
  EXPECT_EQ(view->override_binding, std::nullopt);
  EXPECT_EQ(view->context_window, 64'000u);

  r.set_session_binding("s1", binding("z/cold", "p"));
  r.set_context_usage("s1", 100, 4'096);
  view = r.session_model_view("s1");
  EXPECT_EQ(view->effective_binding, binding("z/cold", "p"));
  EXPECT_EQ(view->context_window, 4'096u) << "an unknown window shows the stored one, not 0";
  EXPECT_EQ(r.session_model_view("nobody"), std::nullopt);
}

TEST_F(Sessions, PortsSharingAKeyShareOneEntry) {
  r.bind_session("auto-mode-classifier", ModelRole::AutoModeSafety);
  r.bind_session("auto-mode-classifier", ModelRole::AutoModeSafety);
  r.set_context_usage("auto-mode-classifier", 1, 2);
  EXPECT_EQ(r.sessions_with_role(ModelRole::AutoModeSafety).size(), 1u);
  r.unbind_session("auto-mode-classifier");  // one port released
  EXPECT_EQ(r.request_compaction("auto-mode-classifier"), CompactionRequestOutcome::NoSession);
  EXPECT_TRUE(r.sessions_with_role(ModelRole::AutoModeSafety).empty());
}

TEST_F(Sessions, DocumentQueriesReadTheSnapshot) {
  settings::Settings s = two_roles();
  s.bindings[ModelRole::Explorer] = binding("c/three", "");
  s.pending_wake_bindings["s9"] = settings::WakeBindingDirective{settings::WakeBindingDirective::Pin{binding("b/two", "novita")}};
  s.committed_role_binding_transactions[ModelRole::Leader] = {"tx-1"};
  r.store_settings(std::make_shared<const settings::Settings>(s));

  EXPECT_TRUE(r.role_binding_pins_upstream(ModelRole::Leader));
  EXPECT_FALSE(r.role_binding_pins_upstream(ModelRole::Explorer)) << "no upstream";
  EXPECT_FALSE(r.role_binding_pins_upstream(ModelRole::Observer)) << "no binding";
  EXPECT_EQ(r.session_binding_override("s9"), s.pending_wake_bindings["s9"]);
  EXPECT_EQ(r.session_binding_override("s1"), std::nullopt);
  EXPECT_TRUE(r.is_transaction_committed(ModelRole::Leader, "tx-1"));
  EXPECT_FALSE(r.is_transaction_committed(ModelRole::Leader, "tx-2"));
  EXPECT_FALSE(r.is_transaction_committed(ModelRole::Planner, "tx-1"));
}

}  // namespace corvane::router::session_models_test
