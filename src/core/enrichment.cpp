#include "core/enrichment.h"

#include <optional>
#include <vector>

#include "base/async/select.h"
#include "core/enricher.h"
#include "core/session.h"

namespace corvane::core::run {

namespace {

using PassResult = std::expected<EnrichmentWait, RunError>;

asio::awaitable<PassResult> enrichment_pass(Session* session) {
  if (!session->enricher) co_return EnrichmentWait{EnrichmentWait::Kind::Enriched, false};
  auto ask = session->enricher->enrich(EnrichTrigger{EnrichTrigger::Kind::Idle, false, {}}, session->used_tokens,
                                       session->context_window());
  Enrichment contribution = co_await std::move(ask);
  for (auto& payload : contribution.events) {
    if (!session->log_writer) co_return std::unexpected(RunError::log(events::EventLogError::writer_channel_closed()));
    auto append = session->log_writer->append(std::move(payload), session->own_actor);
    auto appended = co_await std::move(append);
    if (!appended) co_return std::unexpected(RunError::log(std::move(appended.error())));
  }
  for (auto& m : contribution.messages) session->carried_messages.push_back(std::move(m));
  co_return EnrichmentWait{EnrichmentWait::Kind::Enriched, contribution.form == Enrichment::Form::Marked};
}

asio::awaitable<void> store_pass(Session* session, std::optional<PassResult>* out) {
  auto pass = enrichment_pass(session);
  out->emplace(co_await std::move(pass));
}

asio::awaitable<void> store_cancelled(async::CancellationToken token) {
  auto wait = token.cancelled();
  (void)co_await std::move(wait);
}

}  // namespace

asio::awaitable<std::expected<bool, RunError>> enrich(EnrichTrigger trigger, Session* session) {
  if (!session->enricher) co_return false;
  std::shared_ptr<Enricher> enricher = session->enricher;
  auto ask = enricher->enrich(std::move(trigger), session->used_tokens, session->context_window());
  Enrichment contribution = co_await std::move(ask);
  for (auto& payload : contribution.events) {
    auto append = session->append_event(std::move(payload));
    auto appended = co_await std::move(append);
    if (!appended) {
      if (contribution.on_persist_failure) contribution.on_persist_failure();
      co_return std::unexpected(std::move(appended.error()));
    }
  }
  if (contribution.form == Enrichment::Form::Nothing) co_return false;
  for (auto& m : contribution.messages) session->carried_messages.push_back(std::move(m));
  co_return contribution.form == Enrichment::Form::Marked;
}

asio::awaitable<std::expected<EnrichmentWait, RunError>> enrichment_wait(async::CancellationToken token,
                                                                         Session* session) {
  if (token.is_cancelled()) co_return EnrichmentWait{};
  std::optional<PassResult> pass;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(store_cancelled(token));
  ops.push_back(store_pass(session, &pass));
  auto race = async::first_of(std::move(ops));
  (void)co_await std::move(race);
  // A pass that finished has done all its work (appends, carried messages): report it even if the token
  // fired in the same moment. An unfinished pass was abandoned by the token or by our own cancellation.
  if (pass) co_return std::move(*pass);
  co_return EnrichmentWait{};
}

}  // namespace corvane::core::run
