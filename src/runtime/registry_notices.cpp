// Notices the registry writes into other logs for the claims and the rewinder: the file-freed notice to
// the session a claim passed to, and the restore audit in the project's lifecycle log.
#include "base/async/runtime.h"
#include "base/error_chain.h"
#include "base/log/log.h"
#include "core/ingress.h"
#include "events/event_payload.h"
#include "runtime/bus_hub.h"
#include "runtime/project_event_sink.h"
#include "runtime/session_log.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kClaims = "corvane_runtime::claims";
constexpr std::string_view kRuntime = "corvane_runtime";
constexpr std::string_view kFileFreedText = "A file you were waiting to edit is now yours";

class RegistryEventSink final : public ProjectEventSink {
 public:
  explicit RegistryEventSink(std::weak_ptr<StandardCoordinatorRegistry> registry) : registry_(std::move(registry)) {}

  asio::awaitable<void> file_freed(std::optional<Uuid> project, AgentHandle grantee, std::string key) override {
    auto registry = registry_.lock();
    if (!registry) return nothing();
    return registry->file_freed(project, std::move(grantee), std::move(key));
  }
  asio::awaitable<void> restore_applied(Uuid project, events::payload::ProjectFileRestored event,
                                        std::string actor) override {
    auto registry = registry_.lock();
    if (!registry) return nothing();
    return registry->restore_applied(project, std::move(event), std::move(actor));
  }

 private:
  static asio::awaitable<void> nothing() { co_return; }
  std::weak_ptr<StandardCoordinatorRegistry> registry_;
};

asio::awaitable<void> append_audit(events::WriterHandle writer, Uuid project, events::EventPayload event,
                                   std::string actor) {
  auto op = writer.append(std::move(event), std::move(actor));
  auto r = co_await std::move(op);
  if (!r)
    log::warn(kRuntime, "restore applied but its ProjectFileRestored audit row could not be recorded",
              {{"project_id", project.to_string()}, {"error", error_chain::render(r.error())}});
}

asio::awaitable<void> nothing() { co_return; }

}  // namespace

std::shared_ptr<ProjectEventSink> StandardCoordinatorRegistry::project_event_sink() {
  return std::make_shared<RegistryEventSink>(weak_from_this());
}

asio::awaitable<void> StandardCoordinatorRegistry::file_freed(std::optional<Uuid> project, AgentHandle grantee,
                                                              std::string key) {
  auto self = shared_from_this();
  events::EventPayload event{events::payload::FileFreed{std::move(key)}};
  struct Live {
    std::shared_ptr<ProjectScope> scope;
    std::shared_ptr<core::IngressWake> wake;
  };
  std::optional<Live> live;
  std::optional<Uuid> dormant_task;
  {
    std::lock_guard lk(state_mu_);
    if (auto it = state_.live.find(grantee.view()); it != state_.live.end()) {
      const auto chosen = project ? project : it->second.descriptor.project;
      if (!chosen) co_return;
      auto scope = state_.project_scopes.find(*chosen);  // looked up, never created for a notice
      if (scope == state_.project_scopes.end()) co_return;
      live = Live{scope->second, it->second.ingress};
    } else if (auto d = state_.dormant.find(grantee.view()); d != state_.dormant.end()) {
      dormant_task = d->second.task_id;
    } else {
      co_return;
    }
  }
  const std::string recipient = grantee.str();
  if (live) {
    auto writer = live->scope->bus_hub()->writer_of(grantee.view());
    if (!writer) co_return;
    auto op = writer->append(std::move(event), recipient);
    auto r = co_await std::move(op);
    if (!r) {
      log::warn(kClaims, "could not append a file-freed notice to a live grantee's log",
                {{"recipient", recipient}, {"error", error_chain::render(r.error())}});
      co_return;
    }
    if (live->wake) core::SessionIngress::signal_message(*live->wake);
    co_return;
  }
  auto open = [dir = data_dir_, task = *dormant_task] { return session_log::open_dormant_writer(dir, task); };
  auto opening = async::run_blocking(std::move(open));
  auto writer = co_await std::move(opening);
  if (!writer) {
    log::warn(kClaims, "could not open a dormant grantee's log to deliver a file-freed notice",
              {{"recipient", recipient}, {"error", session_log::failure_text(writer.error())}});
    co_return;
  }
  auto op = writer->append(std::move(event), recipient);
  auto appended = co_await std::move(op);
  auto closing = events::WriterHandle::close_and_wait(std::move(*writer));
  co_await std::move(closing);
  if (!appended) {
    log::warn(kClaims, "could not append a file-freed notice to a dormant grantee's log",
              {{"recipient", recipient}, {"error", error_chain::render(appended.error())}});
    co_return;
  }
  events::PromptSource source{events::PromptSource::Corvane{events::WakeReason::ClaimGranted, std::nullopt}};
  auto input = turn_input(*clock(), std::move(source), std::string(kFileFreedText));
  auto delivery = deliver(grantee, std::move(input));
  auto delivered = co_await std::move(delivery);
  if (!delivered)
    log::debug(kClaims, "a dormant grantee could not be woken for a file-freed notice",
               {{"recipient", recipient}, {"error", error_chain::render(delivered.error())}});
}

asio::awaitable<void> StandardCoordinatorRegistry::restore_applied(Uuid project,
                                                                   events::payload::ProjectFileRestored event,
                                                                   std::string actor) {
  auto writer = locked([&](RegistryState& s) {
    auto scope = project_scope(s, project);
    return project_lifecycle_log(*scope, project);
  });
  if (!writer) {
    log::warn(kRuntime, "restore applied but its audit log could not be opened",
              {{"project_id", project.to_string()}, {"error", error_chain::render(writer.error())}});
    return nothing();
  }
  return append_audit(std::move(*writer), project, events::EventPayload{std::move(event)}, std::move(actor));
}

}  // namespace corvane::runtime
