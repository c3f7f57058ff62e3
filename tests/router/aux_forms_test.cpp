// The auxiliary reply forms (embeddings, rerank, generation lookup) and the embedding and rerank wire
// checks: request refusals, reply refusals with their exact texts, and what is kept.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "router/aux_forms.h"
#include "router/embed.h"
#include "router/rerank.h"
#include "router/print.h"

namespace corvane::router::aux_forms_test {

template <class T>
std::string read_error(std::string_view text) {
  auto v = json::from_json<T>(text);
  return v ? std::string("ok") : v.error().message();
}

struct FormCase {
  const char* name;
  std::string text;
  std::string outcome;  // "ok" or the reader's message
};

TEST(AuxForms, RerankReplyForm) {
  const FormCase cases[] = {
      {"only results", R"({"results":[]})", "ok"},
      {"unknown members of any type skipped", R"({"results":[{"index":0,"relevance_score":1,"doc":{"x":[1]}}],"model":"m"})",
       "ok"},
      {"usage with only a null cost", R"({"results":[],"usage":{"cost":null}})", "ok"},
      {"null usage", R"({"results":[],"usage":null})",
       "invalid type: null, expected struct RerankApiUsage at line 1 column 26"},
      {"missing results", R"({"id":"x"})", "missing field `results` at line 1 column 10"},
      {"duplicate results", R"({"results":[],"results":[]})", "duplicate field `results` at line 1 column 23"},
      {"index 2.0", R"({"results":[{"index":2.0,"relevance_score":0.5}]})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 24"},
      {"index -1", R"({"results":[{"index":-1,"relevance_score":0.5}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {"index 1e0", R"({"results":[{"index":1e0,"relevance_score":0.5}]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 24"},
      {"index 2^32", R"({"results":[{"index":4294967296,"relevance_score":0.5}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {"score as a string", R"({"results":[{"index":0,"relevance_score":"1"}]})",
       "invalid type: string \"1\", expected f32 at line 1 column 44"},
      {"missing score", R"({"results":[{"index":0}]})", "missing field `relevance_score` at line 1 column 23"},
      {"not an object", R"("results")", "invalid type: string \"results\", expected struct RerankApiResponse at line 1 column 9"},
      {"array form", R"([null,[[0,0.5]],[7,null]])", "ok"},
      {"array form too short", R"([null])", "invalid length 1, expected struct RerankApiResponse with 3 elements at line 1 column 6"},
      {"result array too short", R"({"results":[[0]]})",
       "invalid length 1, expected struct RerankApiResult with 2 elements at line 1 column 15"},
      {"trailing characters", R"({"results":[]} x)", "trailing characters at line 1 column 16"},
      {"trailing blanks", "{\"results\":[]} \r\n\t", "ok"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error<RerankApiResponse>(c.text), c.outcome);
  }

  auto empty = json::from_json<RerankApiResponse>(R"({"results":[],"usage":{"cost":null}})").value();
  EXPECT_TRUE(empty.results.empty());
  EXPECT_FALSE(empty.id);
  EXPECT_EQ(empty.usage.total_tokens, 0u);
  EXPECT_FALSE(empty.usage.cost);

  auto array = json::from_json<RerankApiResponse>(R"(["r-1",[[1,0.25]],[7,0.002]])").value();
  EXPECT_EQ(array.id, "r-1");
  ASSERT_EQ(array.results.size(), 1u);
  EXPECT_EQ(array.results[0].index, 1u);
  EXPECT_EQ(array.results[0].relevance_score, 0.25f);
  EXPECT_EQ(array.usage.total_tokens, 7u);
  EXPECT_EQ(array.usage.cost, 0.002);
}

TEST(AuxForms, EmbedAndGenerationReplyForms) {
  const FormCase embed_cases[] = {
      {"integer element read as a float", R"({"data":[{"embedding":[1,-2,0.5],"index":0}]})", "ok"},
      {"null embedding", R"({"data":[{"embedding":null,"index":0}]})",
       "invalid type: null, expected a sequence at line 1 column 26"},
      {"missing data", R"({"usage":{}})", "missing field `data` at line 1 column 12"},
      {"null usage", R"({"data":[],"usage":null})", "invalid type: null, expected struct EmbedApiUsage at line 1 column 23"},
      {"null token count", R"({"data":[],"usage":{"total_tokens":null}})",
       "invalid type: null, expected u32 at line 1 column 39"},
      {"usage array too short", R"({"data":[],"usage":[1,2]})",
       "invalid length 2, expected struct EmbedApiUsage with 3 elements at line 1 column 24"},
      {"row array too short", R"({"data":[[[1]]]})",
       "invalid length 1, expected struct EmbedDataRow with 2 elements at line 1 column 14"},
  };
  for (const FormCase& c : embed_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error<EmbedApiResponse>(c.text), c.outcome);
  }
  auto reply = json::from_json<EmbedApiResponse>(
                   R"({"id":"e-1","data":[{"embedding":[1,-2,0.5],"index":0}],"usage":{"prompt_tokens":3}})")
                   .value();
  EXPECT_EQ(reply.data[0].embedding, (std::vector<float>{1.0f, -2.0f, 0.5f}));
  EXPECT_EQ(reply.usage.prompt_tokens, 3u);
  EXPECT_EQ(reply.usage.total_tokens, 0u);
  EXPECT_FALSE(reply.usage.cost);

  const FormCase generation_cases[] = {
      {"zero cost", R"({"data":{"total_cost":0}})", "ok"},
      {"empty data", R"({"data":{}})", "missing field `total_cost` at line 1 column 10"},
      {"null cost", R"({"data":{"total_cost":null}})", "invalid type: null, expected f64 at line 1 column 26"},
      {"array forms", R"([[0.5]])", "ok"},
      {"data array too short", R"({"data":[]})",
       "invalid length 0, expected struct GenerationData with 1 element at line 1 column 10"},
  };
  for (const FormCase& c : generation_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error<GenerationResponse>(c.text), c.outcome);
  }
  EXPECT_EQ(generation::parse_response(R"({"data":{"total_cost":0}})").value().data.total_cost, 0.0);
  EXPECT_EQ(generation::parse_response(R"({"data":{"total_cost":1.25e-3,"x":[]}})").value().data.total_cost, 1.25e-3);
  EXPECT_EQ(generation::parse_response(R"({"data":{}})").error(),
            RouterError(RouterError::ParseError{"generation response JSON: missing field `total_cost` at line 1 column 10"}));
}

std::string rows(std::initializer_list<std::pair<int, int>> index_and_width) {
  std::string out = R"({"data":[)";
  bool first = true;
  for (auto [index, width] : index_and_width) {
    if (!first) out += ',';
    first = false;
    out += R"({"embedding":[)";
    for (int i = 0; i < width; ++i) out += i == 0 ? std::to_string(index) : ",0.5";
    out += R"(],"index":)" + std::to_string(index) + "}";
  }
  return out + "]}";
}

struct ReplyCase {
  const char* name;
  std::string body;
  std::size_t count;
  std::string error;  // empty: accepted
};

TEST(Embed, ReplyChecks) {
  const ReplyCase cases[] = {
      {"rows 1, 0 are put in order", rows({{1, 2}, {0, 3}}), 2, ""},
      {"rows 0, 0", rows({{0, 2}, {0, 2}}), 2, "embed row index 0 out of order at position 1"},
      {"rows 0, 2", rows({{0, 2}, {2, 2}}), 2, "embed row index 2 out of order at position 1"},
      {"index equal to the count", rows({{1, 2}}), 1, "embed row index 1 out of order at position 0"},
      {"fewer rows than inputs", rows({{0, 2}}), 2, "embed data length 1 != input count 2"},
      {"more rows than inputs", rows({{0, 2}, {1, 2}}), 1, "embed data length 2 != input count 1"},
      {"1,024 values", rows({{0, 1024}}), 1, ""},
      {"1,025 values", rows({{0, 1025}}), 1, "embed vector length 1025 exceeds max 1024"},
      {"empty vector", rows({{0, 0}}), 1, "embed vector must not be empty"},
      {"not JSON", "upstream timeout", 1,
       "embed response JSON: expected value at line 1 column 1"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = embed::parse_response(c.body, c.count);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), RouterError(RouterError::ParseError{c.error}));
    }
  }
  // Vectors come back in index order, each row's own values.
  auto reply = embed::parse_response(rows({{1, 2}, {0, 3}}), 2).value();
  EXPECT_EQ(reply.vectors, (std::vector<std::vector<float>>{{0.0f, 0.5f, 0.5f}, {1.0f, 0.5f}}));
}

TEST(Embed, RequestChecksAndBody) {
  EXPECT_EQ(embed::validate_request({}).error(),
            RouterError(RouterError::ConfigError{"embed request requires at least one input"}));
  EXPECT_TRUE(embed::validate_request(std::vector<std::string>(256, "x")));
  EXPECT_EQ(embed::validate_request(std::vector<std::string>(257, "x")).error(),
            RouterError(RouterError::ConfigError{"embed batch exceeds max 256 inputs"}));
  std::vector<std::string> inputs = {"a", std::string(1'048'576, 'x'), std::string(1'048'577, 'y'),
                                     std::string(1'048'577, 'z')};
  EXPECT_EQ(embed::validate_request(inputs).error(),
            RouterError(RouterError::ConfigError{"embed input 2 is 1048577 bytes, exceeds max 1048576"}));
  inputs.resize(2);
  EXPECT_TRUE(embed::validate_request(inputs));

  EXPECT_EQ(embed::request_body(std::vector<std::string>{"a\"b", "c"}),
            R"({"input":["a\"b","c"],"model":"perplexity/pplx-embed-v1-0.6b"})");
}

std::string results(std::string_view items) { return std::string(R"({"results":[)") + std::string(items) + "]}"; }

TEST(Rerank, ReplyChecks) {
  const ReplyCase cases[] = {
      {"no results", results(""), 3, ""},
      {"fewer results than documents", results(R"({"index":2,"relevance_score":0.1})"), 3, ""},
      {"index equal to the count", results(R"({"index":3,"relevance_score":0.1})"), 3,
       "rerank result index 3 out of range for 3 documents"},
      {"more results than documents",
       results(R"({"index":0,"relevance_score":0.1},{"index":1,"relevance_score":0.1})"), 1,
       "rerank returned 2 results for 1 documents"},
      {"score beyond the float range", results(R"({"index":1,"relevance_score":1e39})"), 3,
       "rerank result index 1 has a non-finite relevance_score"},
      {"negative score beyond the float range", results(R"({"index":0,"relevance_score":-1e39})"), 3,
       "rerank result index 0 has a non-finite relevance_score"},
      {"the first offending result ends the check",
       results(R"({"index":0,"relevance_score":1e39},{"index":9,"relevance_score":0})"), 3,
       "rerank result index 0 has a non-finite relevance_score"},
      {"duplicate key", R"({"results":[],"usage":{"cost":1,"cost":2}})", 3,
       "rerank response JSON: duplicate field `cost` at line 1 column 38"},
      {"null usage", R"({"results":[],"usage":null})", 3,
       "rerank response JSON: invalid type: null, expected struct RerankApiUsage at line 1 column 26"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = rerank::parse_response(c.body, c.count);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), RouterError(RouterError::ParseError{c.error}));
    }
  }
  // Reply order kept, not sorted; usage and id carried.
  auto reply = rerank::parse_response(
                   R"({"id":"r","results":[{"index":2,"relevance_score":0.1},{"index":0,"relevance_score":0.9}],)"
                   R"("usage":{"total_tokens":12,"cost":null}})",
                   3)
                   .value();
  EXPECT_EQ(reply.results, (std::vector<rerank::RerankHit>{{2, 0.1f}, {0, 0.9f}}));
  EXPECT_EQ(reply.id, "r");
  EXPECT_EQ(reply.usage.total_tokens, 12u);
  EXPECT_FALSE(reply.usage.cost);
  // The largest finite float still reads as finite.
  EXPECT_TRUE(rerank::parse_response(results(R"({"index":0,"relevance_score":3.4028234663852886e38})"), 1));
}

TEST(Rerank, RequestChecksAndBody) {
  const std::vector<std::string> docs = {"d1", "d2"};
  EXPECT_EQ(rerank::validate_request("", docs).error(),
            RouterError(RouterError::ConfigError{"rerank query must not be empty"}));
  EXPECT_EQ(rerank::validate_request("", {}).error(),
            RouterError(RouterError::ConfigError{"rerank query must not be empty"}));
  EXPECT_EQ(rerank::validate_request("q", {}).error(),
            RouterError(RouterError::ConfigError{"rerank request requires at least one document"}));
  EXPECT_TRUE(rerank::validate_request("q", docs));

  EXPECT_EQ(rerank::request_body("q", docs, std::nullopt),
            R"({"documents":["d1","d2"],"model":"voyageai/rerank-2.5-lite","query":"q"})");
  EXPECT_EQ(rerank::request_body("q", docs, 0),
            R"({"documents":["d1","d2"],"model":"voyageai/rerank-2.5-lite","query":"q","top_n":0})");
}

}  // namespace corvane::router::aux_forms_test
