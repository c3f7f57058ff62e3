// The rerank call end to end against a fake OpenRouter and a real task log: what it sends and records,
// what it refuses before sending, and the reply checks that fail it after the started record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aux_rig.h"
#include "router/rerank.h"

namespace corvane::router::rerank_call_test {

using namespace aux_testing;
using Result = std::expected<rerank::RerankOutcome, RouterError>;

struct RerankCall : ::testing::Test {
  AuxRig rig;
  Result rerank(rerank::RerankRequest request) {
    return rig.run<Result>([&]() -> asio::awaitable<Result> {
      auto op = rig.router->rerank(request, "memory-recall", std::nullopt);
      auto out = co_await std::move(op);
      co_return out;
    });
  }
};

TEST_F(RerankCall, SendsTheQueryAndDocumentsAsGivenAndRecordsScalarCounts) {
  rig.fake.on("POST", "/api/v1/rerank",
              FakeReply::json(200, R"({"id":"g","results":[{"index":1,"relevance_score":-0.5},)"
                                   R"({"index":0,"relevance_score":0.25}],"usage":{"total_tokens":9,"cost":0.0000025}})"));
  const std::string query = "h\xC3\xA9llo";  // 5 scalar values in 6 bytes
  const auto r = rerank({query, {"", " "}, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->results, (std::vector<rerank::RerankHit>{{1, -0.5f}, {0, 0.25f}}));
  EXPECT_EQ(r->total_tokens, 9u);
  EXPECT_EQ(r->cost_usd_micros, 3u);

  const auto sent = rig.fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"documents":[""," "],"model":"voyageai/rerank-2.5-lite","query":"h)"
                          "\xC3\xA9"
                          R"(llo"})");
  const auto rows = rig.rows();
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"rerank.call.started", "rerank.call.completed"}));
  const auto started = only<payload::RerankCallStarted>(rows);
  EXPECT_EQ(started.query_chars, 5u);
  EXPECT_EQ(started.document_count, 2u);
  EXPECT_EQ(started.request_canonical_hash, *rerank::canonical_hash(query, std::vector<std::string>{"", " "}, {}));
  EXPECT_EQ(only<payload::RerankCallCompleted>(rows),
            (payload::RerankCallCompleted{r->call_id, 9, std::uint64_t{3}}));
}

TEST_F(RerankCall, ABlankQueryGoesOutAndOnlyAnEmptyOneIsRefused) {
  rig.fake.on("POST", "/api/v1/rerank", FakeReply::json(200, R"({"results":[]})"));
  const auto blank = rerank({" ", {"doc"}, std::nullopt});
  ASSERT_TRUE(blank.has_value()) << blank.error().message();
  EXPECT_EQ(rig.fake.requests().at(0).body, R"({"documents":["doc"],"model":"voyageai/rerank-2.5-lite","query":" "})");

  const auto rows = rig.rows().size();
  const auto empty = rerank({"", {}, std::nullopt});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "configuration error: rerank query must not be empty");
  const auto no_docs = rerank({"q", {}, std::nullopt});
  ASSERT_FALSE(no_docs.has_value());
  EXPECT_EQ(no_docs.error().message(), "configuration error: rerank request requires at least one document");
  EXPECT_EQ(rig.rows().size(), rows);
  EXPECT_EQ(rig.fake.requests().size(), 1u);
}

TEST_F(RerankCall, TopNIsSentOnlyWhenGivenAndAbsentAndZeroHashApart) {
  rig.fake.on("POST", "/api/v1/rerank", FakeReply::json(200, R"({"results":[]})"));
  ASSERT_TRUE(rerank({"q", {"d"}, std::nullopt}).has_value());
  ASSERT_TRUE(rerank({"q", {"d"}, 0u}).has_value());
  const auto sent = rig.fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"documents":["d"],"model":"voyageai/rerank-2.5-lite","query":"q"})");
  EXPECT_EQ(sent[1].body, R"({"documents":["d"],"model":"voyageai/rerank-2.5-lite","query":"q","top_n":0})");
  EXPECT_EQ(*rerank::canonical_text("q", std::vector<std::string>{"d"}, {}),
            R"({"model":"voyageai/rerank-2.5-lite","query":"q","documents":["d"],"top_n":null})");
  std::vector<hash::Digest32> hashes;
  for (const auto& row : rig.rows())
    if (const auto* s = std::get_if<payload::RerankCallStarted>(&row.payload.v))
      hashes.push_back(s->request_canonical_hash);
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_NE(hashes[0], hashes[1]);
}

TEST_F(RerankCall, RepliesThatDoNotFitTheDocumentsFailTheCallAfterItsStartedRecord) {
  struct Case {
    std::string body;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"results":[{"index":0,"relevance_score":0},{"index":1,"relevance_score":0},{"index":2,"relevance_score":0},)"
       R"({"index":3,"relevance_score":0},{"index":4,"relevance_score":0},{"index":0,"relevance_score":0}]})",
       "parse: rerank returned 6 results for 5 documents"},
      {R"({"results":[{"index":5,"relevance_score":0.1}]})", "parse: rerank result index 5 out of range for 5 documents"},
      {R"({"results":[{"index":2,"relevance_score":1e39}]})",
       "parse: rerank result index 2 has a non-finite relevance_score"},
      {R"({"results":[{"index":4,"relevance_score":-0.5},{"index":4,"relevance_score":0}]})", ""},
      {R"({"results":[],"usage":null})", "parse: rerank response JSON: "},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    rig.fake.on("POST", "/api/v1/rerank", FakeReply::json(200, c.body), 1);
    const auto r = rerank({"q", {"a", "b", "c", "d", "e"}, std::nullopt});
    auto rows = rig.rows();
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(seen));
    seen += rows.size();
    if (c.reason.empty()) {
      ASSERT_TRUE(r.has_value()) << c.body;
      EXPECT_EQ(r->results, (std::vector<rerank::RerankHit>{{4, -0.5f}, {4, 0.0f}}));
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().short_text().substr(0, c.reason.size()), c.reason);
    ASSERT_EQ(rows.size(), 3u) << c.body;
    EXPECT_EQ(rows[1].kind.view(), "rerank.call.failed");
    const auto failed = only<payload::RerankCallFailed>(rows);
    EXPECT_EQ(std::string(failed.reason.view()).substr(0, c.reason.size()), c.reason);
    EXPECT_FALSE(failed.retryable);
    EXPECT_EQ(rows[2].kind.view(), "call.cost.resolution.abandoned");
  }
}

}  // namespace corvane::router::rerank_call_test
