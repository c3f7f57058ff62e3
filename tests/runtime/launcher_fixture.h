#pragma once
// A registry fixture with a fake assembly launcher: each launch records what the registry handed over and
// keeps the session's ingress as its "engine", which runs until the test ends it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "registry_fixture.h"
#include "runtime/assembly_launcher.h"

namespace corvane_launcher_fixture {

using namespace corvane_registry_fixture;

class FakeLauncher final : public AssemblyLauncher {
 public:
  struct Launched {
    AssemblyLaunch launch;
    std::optional<core::SessionIngress> ingress;
    TaskJoin join;
    TaskAbort abort;
  };

  LaunchedAssembly launch(AssemblyLaunch launch, core::SessionIngress ingress) override {
    auto rec = std::make_shared<Launched>(Launched{std::move(launch), std::move(ingress), {}, {}});
    std::lock_guard lk(mu_);
    launched_.push_back(rec);
    return {rec->join, rec->abort};
  }

  std::size_t count() const {
    std::lock_guard lk(mu_);
    return launched_.size();
  }
  // The latest launch of `handle`; null when it was never launched.
  std::shared_ptr<Launched> last(std::string_view handle) const {
    std::lock_guard lk(mu_);
    for (auto it = launched_.rbegin(); it != launched_.rend(); ++it)
      if ((*it)->launch.handle == handle) return *it;
    return nullptr;
  }
  // Ends the engine: its ingress goes (the channel closes) and its join completes.
  void end(std::string_view handle) {
    auto rec = last(handle);
    ASSERT_NE(rec, nullptr) << handle;
    rec->ingress.reset();
    rec->join.done.cancel();
  }
  // Everything queued on the engine's ingress so far, oldest first.
  std::vector<core::IngressInput> inputs(std::string_view handle) {
    auto rec = last(handle);
    if (!rec || !rec->ingress) return {};
    return rec->ingress->stash_at_park();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Launched>> launched_;
};

class LauncherFixture : public RegistryFixture {
 public:
  explicit LauncherFixture(Recovery recovery = {}, SessionServices services = {})
      : RegistryFixture(std::move(recovery), std::move(services)) {
    registry_->set_assembly_launcher(launcher_);
  }

  // A new registry built from `recovery` (after the test made its projects), wired to the same launcher.
  void remake(Recovery recovery) {
    make_registry(std::move(recovery));
    registry_->set_assembly_launcher(launcher_);
  }

  // A dormant session with its own task id and workspace.
  Uuid add_dormant_at(SessionDescriptor d, std::filesystem::path workspace = {}) {
    const Uuid task = ids::new_uuid_v7();
    state([&](RegistryState& s) {
      AgentHandle h = d.handle;
      s.dormant.insert_or_assign(h, DormantEntry{std::move(d), std::move(workspace), task});
    });
    return task;
  }

  bool is_live(std::string_view h) {
    return state([&](RegistryState& s) { return s.live.contains(h); });
  }
  bool is_dormant(std::string_view h) {
    return state([&](RegistryState& s) { return s.dormant.contains(h); });
  }
  std::expected<AgentHandle, core::RouteError> resume(std::string_view h) {
    return state([&](RegistryState& s) { return registry_->resume_dormant(s, h); });
  }

  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
};

// Every value the receiver holds now.
template <class T>
std::vector<T> drain(async::BroadcastReceiver<T>& rx) {
  std::vector<T> out;
  while (auto v = rx.try_receive()) out.push_back(std::move(*v));
  return out;
}

inline std::string uuid_handle(std::string_view role) { return std::string(role) + "-" + ids::new_uuid_v7().to_string(); }

inline SessionDescriptor typed(std::string_view handle, std::optional<events::AgentType> type,
                               std::optional<Uuid> project = std::nullopt,
                               std::optional<std::string_view> parent = std::nullopt) {
  SessionDescriptor d = descriptor(handle, project, parent);
  d.agent_type = type;
  return d;
}

inline events::PromptSource operator_source() { return {events::PromptSource::Operator{"desktop"}}; }
inline events::PromptSource agent_source(std::string_view h = "leader-x") {
  return {events::PromptSource::Agent{CompactString(h), events::AgentRole::Leader}};
}

}  // namespace corvane_launcher_fixture
