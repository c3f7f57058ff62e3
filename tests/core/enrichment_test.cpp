// The enrichment pass while a session waits: the enricher's events reach the log as the session, its
// messages are carried, a failed append stops the pass, and the loop's token abandons it.
#include "core/enrichment.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <chrono>

#include "base/async/sleep.h"
#include "core/enricher.h"
#include "core/session.h"
#include "frame_rig.h"

namespace corvane_enrichment_test {

using namespace corvane;
using namespace corvane_frame_rig;
using core::EnrichmentWait;

class FakeEnricher final : public core::Enricher {
 public:
  core::Enrichment answer;
  std::shared_ptr<Clock> sleep_on;  // when set, waits 10 s of this clock first
  int calls = 0;
  std::uint32_t seen_used = 0, seen_window = 0;

  asio::awaitable<core::Enrichment> enrich(core::EnrichTrigger trigger, std::uint32_t used,
                                           std::uint32_t window) override {
    ++calls;
    EXPECT_EQ(trigger.kind, core::EnrichTrigger::Kind::Idle);
    seen_used = used;
    seen_window = window;
    if (sleep_on) {
      auto nap = async::sleep_for(sleep_on, std::chrono::seconds(10));
      (void)co_await std::move(nap);
    }
    co_return answer;
  }
};

router::ChatMessage user(std::string text) {
  router::ChatMessage m;
  m.content.v = router::MessageContent::Text{std::move(text)};
  return m;
}

struct Fixture {
  LogRig rig;
  core::Session session;
  std::shared_ptr<FakeEnricher> enricher = std::make_shared<FakeEnricher>();
  Fixture() {
    session.reader = rig.locked();
    session.log_writer = rig.writer();
    session.own_actor = std::string(kSelf);
    session.used_tokens = 1200;
    session.fixed_context_window = 200'000;
    session.with_enricher(enricher);
  }
  std::expected<EnrichmentWait, core::RunError> wait(async::CancellationToken token = {}) {
    return rig.await<std::expected<EnrichmentWait, core::RunError>>(
        [&]() { return core::run::enrichment_wait(token, &session); });
  }
  std::vector<std::string> log_kinds_and_actors() {
    std::vector<std::string> out;
    auto rows = rig.reader().read_all();
    for (const auto& r : *rows) out.push_back(std::string(r.kind.view()) + "@" + std::string(r.actor_id.view()));
    return out;
  }
};

TEST(EnrichmentWait, AppendsEventsAsTheSessionAndCarriesMessages) {
  Fixture f;
  f.session.carried_messages.push_back(user("already"));
  f.enricher->answer = {{text("recalled"), thinking("noted")}, {user("memory band")}, core::Enrichment::Form::Marked};
  auto r = f.wait();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (EnrichmentWait{EnrichmentWait::Kind::Enriched, true}));
  EXPECT_EQ(f.enricher->seen_used, 1200u);
  EXPECT_EQ(f.enricher->seen_window, 200'000u);
  EXPECT_EQ(f.log_kinds_and_actors(), (std::vector<std::string>{"assistant.text.appended@agent-self",
                                                                "assistant.thinking.appended@agent-self"}));
  ASSERT_EQ(f.session.carried_messages.size(), 2u);
  EXPECT_EQ(f.session.carried_messages[1], user("memory band"));

  f.enricher->answer = {{}, {user("plain")}, core::Enrichment::Form::Messages};
  EXPECT_EQ(*f.wait(), (EnrichmentWait{EnrichmentWait::Kind::Enriched, false}));

  Fixture without;
  without.session.enricher.reset();
  EXPECT_EQ(*without.wait(), (EnrichmentWait{EnrichmentWait::Kind::Enriched, false}));
}

TEST(EnrichmentWait, AFailedAppendStopsThePassAndCarriesNothing) {
  Fixture f;
  // An unrecognised payload has no JSON form: its append fails.
  f.enricher->answer = {{text("first"), events::EventPayload{events::payload::Unrecognized{"{}"}}, text("third")},
                        {user("never carried")},
                        core::Enrichment::Form::Messages};
  auto r = f.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<core::RunError::Log>(), nullptr);
  EXPECT_EQ(r.error().message().rfind("event log error: ", 0), 0u);
  EXPECT_EQ(f.log_kinds_and_actors(), (std::vector<std::string>{"assistant.text.appended@agent-self"}));
  EXPECT_TRUE(f.session.carried_messages.empty());
}

TEST(EnrichmentWait, TheTokenWinsTheRace) {
  {
    Fixture f;
    async::CancellationToken token;
    token.cancel();
    EXPECT_EQ(*f.wait(token), EnrichmentWait{});
    EXPECT_EQ(f.enricher->calls, 0);
  }
  Fixture f;
  auto clock = std::make_shared<ManualClock>();
  f.enricher->sleep_on = clock;
  f.enricher->answer = {{text("late")}, {user("late")}, core::Enrichment::Form::Marked};
  async::CancellationToken token;
  std::optional<std::expected<EnrichmentWait, core::RunError>> out;
  asio::co_spawn(
      f.rig.io(),
      [&]() -> asio::awaitable<void> {
        auto op = core::run::enrichment_wait(token, &f.session);
        out.emplace(co_await std::move(op));
      },
      [](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "threw";
      });
  f.rig.io().restart();
  f.rig.io().poll();
  EXPECT_FALSE(out.has_value());  // the enricher sleeps: the race stays pending
  EXPECT_EQ(f.enricher->calls, 1);
  token.cancel();
  f.rig.io().restart();
  f.rig.io().run();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(**out, EnrichmentWait{});
  clock->advance(std::chrono::seconds(11));  // the abandoned pass never resumes
  f.rig.io().restart();
  f.rig.io().run();
  EXPECT_TRUE(f.rig.reader().read_all()->empty());
  EXPECT_TRUE(f.session.carried_messages.empty());
}

}  // namespace corvane_enrichment_test
