#pragma once
// A registry over a real data folder and a file-backed project index, on a manual clock, with helpers to
// register sessions and to run the registry's coroutines to completion on the test thread.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "run_on_io.h"
#include "base/clock.h"
#include "core/ingress.h"
#include "runtime/project_index.h"
#include "runtime/standard_coordinator_registry.h"
#include "testkit/temp_dir.h"

namespace corvane_registry_fixture {

using namespace corvane;
using namespace corvane::runtime;

inline SessionDescriptor descriptor(std::string_view handle, std::optional<Uuid> project = std::nullopt,
                                    std::optional<std::string_view> parent = std::nullopt,
                                    std::optional<std::string_view> workflow = std::nullopt) {
  SessionDescriptor d;
  d.title = std::string(handle);
  d.handle = AgentHandle(handle);
  d.project = project;
  if (parent) d.parent = AgentHandle(*parent);
  if (workflow) d.workflow = CompactString(*workflow);
  d.agent_type = events::AgentType(events::AgentType::Implementer);
  return d;
}

class RegistryFixture {
 public:
  explicit RegistryFixture(Recovery recovery = {}, SessionServices services = {}) {
    auto index = FileProjectIndex::load(dir_ / "projects.json", clock_);
    EXPECT_TRUE(index.has_value());
    index_ = *index;
    services.clock = services.clock ? services.clock : clock_;
    make_registry(std::move(recovery), std::move(services));
  }

  void make_registry(Recovery recovery, SessionServices services = {}) {
    if (!services.clock) services.clock = clock_;
    registry_ = StandardCoordinatorRegistry::make(index_, data_dir(), std::move(services), {}, {}, std::move(recovery));
  }

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  // A tracked project with a real folder.
  Uuid project(std::string_view name) {
    auto opened = index_->create(dir_.path() / "projects" / name, std::string(name));
    EXPECT_TRUE(opened.has_value());
    return opened->entry.id;
  }

  // Registers a live session whose engine is running (its join not done, its ingress kept open).
  LiveEntry& add_live(SessionDescriptor d) {
    auto [tx, ingress] = core::SessionIngress::make(clock_);
    LiveEntry e{std::filesystem::path{}, std::move(d), std::move(tx), {}, {}, ingress.wake(), {}, {},
                ingress.turn_interrupt(), std::nullopt};
    ingresses_.push_back(std::move(ingress));
    AgentHandle h = e.descriptor.handle;
    return registry_->locked([&](RegistryState& s) -> LiveEntry& {
      return s.live.insert_or_assign(h, std::move(e)).first->second;
    });
  }

  void add_dormant(SessionDescriptor d) {
    registry_->locked([&](RegistryState& s) {
      AgentHandle h = d.handle;
      s.dormant.insert_or_assign(h, DormantEntry{std::move(d), {}, ids::new_uuid_v7()});
    });
  }

  template <class F>
  decltype(auto) state(F&& fn) {
    return registry_->locked(std::forward<F>(fn));
  }

  // Runs an awaitable of the registry to completion on the test thread (the CTest time-out is the only
  // bound on the wait for the log's writer thread).
  template <class T>
  T run(asio::awaitable<T> op) {
    return corvane::runtime::testing::run_on(io_, std::move(op));
  }
  void run_void(asio::awaitable<void> op) { corvane::runtime::testing::run_void_on(io_, std::move(op)); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  testkit::TempDir dir_{"corvane-registry"};
  std::shared_ptr<FileProjectIndex> index_;
  std::shared_ptr<StandardCoordinatorRegistry> registry_;
  std::deque<core::SessionIngress> ingresses_;
  asio::io_context io_;
};

}  // namespace corvane_registry_fixture
